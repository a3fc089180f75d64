/*
 * Tests the text form of component trees, written by WriteComponentText and read by
 * ReadComponentText. Reading finds classes by name in the registry, so the fixture registers
 * TWidget before each test and removes it afterwards. One overload of the reader creates the
 * component, the other fills one that already exists. The tests check the exact layout, the round
 * trip, the looser syntax accepted from people, and errors that begin with the line number.
 */
#include "platform/rtl/form_stream.h"

#include <gtest/gtest.h>

#include "platform/rtl/class_registry.h"
#include "tests/platform/rtl/test_widget.h"

namespace platform::rtl {
namespace {

using testing::TWidget;

class FormStream : public ::testing::Test {
 protected:
  void SetUp() override { RegisterClass(TWidget::StaticClassInfo()); }
  void TearDown() override { UnRegisterClass(TWidget::StaticClassInfo()); }
};

// Button1 keeps its initial values, which shows what is written regardless: Enabled, Caption, Side
// and Sides appear, while Tag and Count are left out. An owned component is nested two spaces
// deeper, after its owner's properties.
TEST_F(FormStream, WritesStoredPropertiesInOrderThenOwnedComponents) {
  TWidget form;
  form.SetName("Form1");
  form.enabled = true;
  form.count = -12;
  // An apostrophe is doubled inside the quotes. The line break and the byte 0xE9 leave the quotes
  // and become decimal codes, hence #13#10#233.
  form.caption = "It's\r\n\xE9";
  form.side = 2;
  // Sets are held as bits numbered by the enumeration value: 5 is bits 0 and 2, sdLeft and
  // sdRight.
  form.sides = {5};
  form.SetTag(9);
  auto* child = static_cast<TWidget*>(form.Adopt(std::make_unique<TWidget>(&form)));
  child->SetName("Button1");
  form.Adopt(std::make_unique<TWidget>(&form));  // unnamed: not streamed

  EXPECT_EQ(WriteComponentText(form),
            "object Form1: TWidget\r\n"
            "  Tag = 9\r\n"
            "  Enabled = True\r\n"
            "  Count = -12\r\n"
            "  Caption = 'It''s'#13#10#233\r\n"
            "  Side = sdRight\r\n"
            "  Sides = [sdLeft, sdRight]\r\n"
            "  object Button1: TWidget\r\n"
            "    Enabled = False\r\n"
            "    Caption = ''\r\n"
            "    Side = sdLeft\r\n"
            "    Sides = []\r\n"
            "  end\r\n"
            "end\r\n");
}

TEST_F(FormStream, ReadsBackWhatItWrote) {
  TWidget form;
  form.SetName("Form1");
  form.enabled = true;
  // Zero has to be written out. Count starts at 3, so a stream that left it out would read back as
  // 3.
  form.count = 0;
  // Five bytes, counted by hand because of the NUL: a letter, an apostrophe, NUL, another letter
  // and DEL, which tests quoting and codes side by side.
  form.caption = std::string("a'\0b\x7F", 5);
  form.sides = {7};
  auto* child = static_cast<TWidget*>(form.Adopt(std::make_unique<TWidget>(&form)));
  child->SetName("Child");
  child->count = 42;

  std::string text = WriteComponentText(form);
  std::unique_ptr<TComponent> read = ReadComponentText(text);
  // A cast to a reference throws when the class is wrong, so the lines after it can rely on a
  // TWidget.
  auto& copy = dynamic_cast<TWidget&>(*read);
  EXPECT_EQ(copy.Name(), "Form1");
  EXPECT_TRUE(copy.enabled);
  EXPECT_EQ(copy.count, 0);
  EXPECT_EQ(copy.caption, form.caption);
  EXPECT_EQ(copy.sides.bits, 7u);
  ASSERT_EQ(copy.Components().size(), 1u);
  // The child was named "Child", so this also shows that FindComponent ignores case.
  auto& child_copy = dynamic_cast<TWidget&>(*copy.FindComponent("child"));
  EXPECT_EQ(child_copy.Owner(), &copy);
  EXPECT_EQ(child_copy.count, 42);
  // Writing the copy again catches a difference in streamed properties that the checks above do
  // not look at.
  EXPECT_EQ(WriteComponentText(copy), text);
}

// Count stays at 3, the value a new TWidget starts with, because reading touches only the
// properties named in the stream.
TEST_F(FormStream, PropertiesTheStreamLacksKeepTheirInitialValues) {
  auto read = ReadComponentText("object W: TWidget\n  Caption = 'x'\nend\n");
  auto& w = dynamic_cast<TWidget&>(*read);
  EXPECT_EQ(w.caption, "x");
  EXPECT_EQ(w.count, 3);
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.sides.bits, 0u);
}

// The header may lack a name, the = needs no blanks around it, and property names, booleans and
// enumeration values ignore case. $1F is hexadecimal for 31, a + carries a string on to the next
// line, #33 adds the exclamation mark, and the last end needs no line break. The set sdRight,
// sdTop is bits 2 and 1, so 6.
TEST_F(FormStream, AcceptsTheValueSyntaxOfHandWrittenStreams) {
  auto read = ReadComponentText(
      "\n"
      "object TWidget\n"
      "\tenabled=true\n"
      "  COUNT = $1F\n"
      "  Caption = 'one' +\n"
      "    ' two'#33\n"
      "  Side = SDTOP\n"
      "  Sides = [ sdRight,sdTop ]\n"
      "end");
  auto& w = dynamic_cast<TWidget&>(*read);
  EXPECT_EQ(w.Name(), "");
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.count, 31);
  EXPECT_EQ(w.caption, "one two!");
  EXPECT_EQ(w.side, 1);
  EXPECT_EQ(w.sides.bits, 6u);
}

TEST_F(FormStream, ReadsTheWholeRangeOfAnInteger) {
  // Both ends of the 32-bit range, in decimal and in hexadecimal. The minus sign stands before the
  // $, so -$80000000 is -2147483648.
  for (auto [text, tag] : {std::pair<std::string_view, std::int64_t>{"-2147483648", INT32_MIN},
                           {"2147483647", INT32_MAX}, {"-$80000000", INT32_MIN}, {"$7FFFFFFF", INT32_MAX}}) {
    auto read = ReadComponentText("object W: TWidget\n  Tag = " + std::string(text) + "\nend\n");
    EXPECT_EQ(read->Tag(), tag) << text;
  }
}

TEST_F(FormStream, ReadsIntoAnExistingComponentOfTheNamedClass) {
  TWidget w;
  ReadComponentText("object Panel: TWidget\r\n  Enabled = True\r\nend\r\n", w);
  EXPECT_EQ(w.Name(), "Panel");
  EXPECT_TRUE(w.enabled);

  // TWidget is the more specific class, so a plain TComponent cannot take its stream, and the
  // error points at the line of the object header.
  TComponent other;
  try {
    ReadComponentText("object Panel: TWidget\nend\n", other);
    FAIL() << "a TWidget stream was read into a TComponent";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Line 1: The stream holds a TWidget, not a TComponent");
  }
}

// Each row: a stream and the message of the error it must raise.
struct BadStream {
  std::string_view text;
  std::string_view message;
};
constexpr BadStream kBadStreams[] = {
    {"object W: TWidget\n  Enabled = True\n  Colour = clRed\nend\n",
     "Line 3: Property Colour does not exist in TWidget"},
    {"object W: TWidget\n  Enabled = Maybe\nend\n",
     "Line 2: Invalid value for property Enabled (Boolean): \"Maybe\""},
    {"object W: TWidget\n  Count = 12x\nend\n", "Line 2: Invalid value for property Count (Integer): \"12x\""},
    // Integers are 32-bit.
    {"object W: TWidget\n  Count = 2147483648\nend\n",
     "Line 2: Invalid value for property Count (Integer): \"2147483648\""},
    {"object W: TWidget\n  Tag = -2147483649\nend\n",
     "Line 2: Invalid value for property Tag (Integer): \"-2147483649\""},
    {"object W: TWidget\n  Tag = 4294967296\nend\n",
     "Line 2: Invalid value for property Tag (Integer): \"4294967296\""},
    {"object W: TWidget\n  Tag = $100000000\nend\n",
     "Line 2: Invalid value for property Tag (Integer): \"$100000000\""},
    {"object W: TWidget\n  Tag = -9223372036854775808\nend\n",
     "Line 2: Invalid value for property Tag (Integer): \"-9223372036854775808\""},
    {"object W: TWidget\n  Side = sdBottom\nend\n",
     "Line 2: Invalid value for property Side (TSide): \"sdBottom\""},
    {"object W: TWidget\n  Sides = [sdLeft, sdBottom]\nend\n",
     "Line 2: Invalid value for property Sides: \"sdBottom\" is not a member of TSides"},
    {"object W: TWidget\n  Caption = 'open\nend\n", "Line 2: Unterminated string in property Caption"},
    {"object W: TWidget\n  Caption = #300\nend\n", "Line 2: Invalid value for property Caption (string): \"#300\""},
    {"object W: TWidget\n  Enabled True\nend\n", "Line 2: '=' expected in \"Enabled True\""},
    {"object W: TWidget\n  Enabled = True\n", "Line 3: 'end' expected"},
    {"object W: TWidget\nend\nend\n", "Line 3: Unexpected text after the last 'end': \"end\""},
    {"objects W: TWidget\nend\n", "Line 1: 'object' expected but found \"objects W: TWidget\""},
    {"object 1W: TWidget\nend\n", "Line 1: Invalid component name \"1W\""},
    {"", "Line 1: 'object' expected"},
};

TEST_F(FormStream, MalformedStreamsNameTheLineAndWhatIsWrong) {
  for (auto [text, message] : kBadStreams) {
    try {
      // A stream that is read without an error marks the test as failed but lets the loop go on,
      // so the remaining rows are still tried.
      ReadComponentText(text);
      ADD_FAILURE() << "no error for: " << text;
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), message) << text;
    }
  }
}

TEST_F(FormStream, NestingIsBounded) {
  // Writes the opening lines first and then as many ends, so each level sits on its own line. The
  // longest pair, "object W999999: TWidget" and "end" with their line breaks, takes 28 bytes, so
  // the 30 reserved for each level spare the string from growing.
  auto nested = [](int levels) {
    std::string text;
    text.reserve(static_cast<std::size_t>(levels) * 30);
    for (int i = 0; i < levels; ++i) text.append("object W").append(std::to_string(i)).append(": TWidget\n");
    for (int i = 0; i < levels; ++i) text.append("end\n");
    return text;
  };
  EXPECT_NO_THROW(ReadComponentText(nested(64)));
  try {
    ReadComponentText(nested(1000000));
    FAIL() << "a million levels read";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Line 65: Objects nested too deeply");
  }
}

TEST_F(FormStream, UnknownClassesAreNamedWithTheirLine) {
  try {
    // The line is that of the nested object, not of the form that contains it.
    ReadComponentText("object Form1: TWidget\n  object Grid1: TGrid\n  end\nend\n");
    FAIL() << "unknown class accepted";
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Line 2: Class TGrid not found");
  }
  // Without the registration even TWidget is unknown. TearDown will remove it a second time, which
  // has no effect.
  UnRegisterClass(TWidget::StaticClassInfo());
  EXPECT_THROW(ReadComponentText("object W: TWidget\nend\n"), EClassNotFound);

  // A registered class that cannot be created gets its own message, although the exception type is
  // the same as for an unknown class.
  RegisterClass(testing::AbstractInfo());
  try {
    ReadComponentText("object A: TAbstractThing\nend\n");
    FAIL() << "abstract class created";
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Line 1: Class TAbstractThing cannot be created by name");
  }
  // TearDown removes only TWidget, so this class has to be taken out here or it would stay
  // registered for later tests.
  UnRegisterClass(testing::AbstractInfo());
}

}  // namespace
}  // namespace platform::rtl
