// Feeds arbitrary bytes to the form-stream reader. Every input is read or
// refused with one of the reader's exceptions (anything else escaping is a
// finding); a stream that is read is written back, and what is written
// reads again and writes the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/class_registry.h"
#include "platform/rtl/form_stream.h"
// A component with a published property of every kind a stream can hold.
#include "tests/platform/rtl/test_widget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::rtl;
  static const bool registered = [] {
    RegisterClass(testing::TWidget::StaticClassInfo());
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<TComponent> read;
  try {
    read = ReadComponentText(text);
  } catch (const Exception&) {
    return 0;  // refused with a message: fine
  }
  const std::string written = WriteComponentText(*read);
  try {
    if (WriteComponentText(*ReadComponentText(written)) != written) std::abort();  // not stable
  } catch (const Exception&) {
    std::abort();  // we wrote a stream we cannot read back
  }
  return 0;
}
