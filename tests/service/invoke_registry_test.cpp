// The invocation registry: derivations, lookups, classes and instances.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "app/wsTarvelImpl.h"
#include "app/wsTarvelIntf.h"
#include "service/inquire_v1.h"
#include "service/invoke_registry.h"
#include "service/soap_exceptions.h"
#include "tests/service/service_fixture.h"

namespace service {
namespace {

using app::IID_IwsTarvel;
using app::IwsTarvel;
using app::IwsTarvelInfo;
using app::TwsTarvel;

// Checks how the registry derives its entries, finds them and hands out instances. GoogleTest
// builds the fixture anew for each TEST_F, so entries that one test adds are gone in the next. The
// fixture enters InquireSoap first and IwsTarvel second, and expectations about order and about a
// count of two rest on that. The RegistryClasses tests fill a registry by hand instead, since they
// choose which class serves the interface. The last test shares one filled registry among four
// threads.
class Registry : public ::testing::Test, public testing::ServiceFixture {};

TEST_F(Registry, DerivesTheNamespaceOfIwsTarvelAndIgnoresASecondRegistration) {
  const auto& e = Tarvel();
  EXPECT_EQ(e.Name, "IwsTarvel");
  EXPECT_EQ(e.UnitName, "wsTarvelIntf");
  EXPECT_EQ(e.Namespace, "urn:wsTarvelIntf-IwsTarvel");
  EXPECT_FALSE(e.HasNameSpace);
  EXPECT_FALSE(e.HasDefaultSOAPAction);
  EXPECT_EQ(e.Documentation, "");
  EXPECT_EQ(e.InvokeOptions, 0);
  // Compared by address: the entry points at the class's own info object rather than at an equal
  // copy.
  EXPECT_EQ(e.Impl, &TwsTarvel::ClassInfo());
  EXPECT_EQ(e.GUID.ToString(), "{E4A2129F-2C2F-410B-8633-2AE693C235E0}");

  // The identical info is offered again with other texts; the count stays at two and the first
  // texts stay. A shared GUID alone would not be enough for this: the converter tests register a
  // second table under one GUID and do get a second entry.
  registry.RegisterInterface(IwsTarvelInfo(), "urn:other", "", "changed");
  ASSERT_EQ(registry.GetInterfaces().size(), 2u);
  EXPECT_EQ(Tarvel().Namespace, "urn:wsTarvelIntf-IwsTarvel");
  EXPECT_EQ(Tarvel().Documentation, "");
}

TEST_F(Registry, InquireSoapIsEnteredFirstWithoutImplementation) {
  auto all = registry.GetInterfaces();
  ASSERT_EQ(all.size(), 2u);
  const auto& q = *all[0];
  EXPECT_EQ(q.Name, "InquireSoap");
  EXPECT_EQ(q.UnitName, "inquire_v1");
  EXPECT_EQ(q.Namespace, "urn:uddi-org:api");
  EXPECT_TRUE(q.HasNameSpace);
  EXPECT_EQ(q.WSDLEncoding, "UTF-8");
  // The flag, not the text, tells whether a default action was registered, so an entry with an
  // empty one differs from IwsTarvel, which has none.
  EXPECT_TRUE(q.HasDefaultSOAPAction);
  EXPECT_EQ(q.DefaultSOAPAction, "");
  EXPECT_TRUE(q.DocumentStyle());
  EXPECT_EQ(q.Impl, nullptr);
  EXPECT_EQ(q.GUID, TGUID::Parse("{C2AD6D0F-0875-EF31-4035-8D59DF59CBFA}"));
}

TEST_F(Registry, SoapActionsOfOperations) {
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& op = IwsTarvelInfo().operations[i];
    EXPECT_EQ(registry.GetActionURIOfInfo(Tarvel(), op.name, i), "urn:wsTarvelIntf-IwsTarvel#" + std::string(op.name));
  }
  const auto& q = *registry.FindByName("InquireSoap");
  EXPECT_EQ(registry.GetActionURIOfInfo(q, "find_business", 0), "");

  // A default action with the placeholder gets the operation name once.
  TInterfaceInfo info{"IPlace", "PlaceIntf", TGUID::Parse("{00000000-0000-0000-0000-0000000000A1}"), {}};
  registry.RegisterInterface(info);
  registry.RegisterDefaultSOAPAction(info, "urn:a/%operationName%/%operationName%");
  const auto& p = *registry.FindByName("IPlace");
  EXPECT_EQ(registry.GetActionURIOfInfo(p, "Run", 0), "urn:a/Run/%operationName%");
  // Without an operation name the template comes back whole, both placeholders included, instead
  // of with a gap at the first one.
  EXPECT_EQ(registry.GetActionURIOfInfo(p, "", 0), "urn:a/%operationName%/%operationName%");
}

TEST_F(Registry, LooksUpBySoapActionPathNameAndGuid) {
  const InvRegIntfEntry* tarvel = &Tarvel();
  const InvRegIntfEntry* inquire = registry.FindByName("InquireSoap");
  struct Case {
    std::string_view action;
    const InvRegIntfEntry* expect;
  };
  // What counts is the text before the #, compared with its case after quotes are dropped, even a
  // quote on one side only. The last three rows have nothing left before the # and reach
  // InquireSoap.
  const Case actions[] = {
      {"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor", tarvel},
      {"\"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\"", tarvel},
      {"urn:wsTarvelIntf-IwsTarvel", tarvel},
      {"urn:wsTarvelIntf-IwsTarvel#anything", tarvel},
      {"urn:wsTarvelIntf-IwsTarvel\"", tarvel},
      {"URN:wsTarvelIntf-IwsTarvel#fncRetotnaValor", nullptr},
      {"urn:wsTarvelIntf-iwsTarvel", nullptr},
      {"#x", inquire},
      {"\"#x\"", inquire},
      {"\"", inquire},
  };
  for (auto [action, expect] : actions) EXPECT_EQ(registry.FindBySOAPAction(action), expect) << action;
  EXPECT_EQ(TInvokableClassRegistry::SOAPActionKey(*tarvel), "urn:wsTarvelIntf-IwsTarvel");

  // The text after the last slash is matched as a name, ignoring case; a path without a slash is
  // taken whole. A trailing slash leaves no name, so nothing is found.
  const std::pair<std::string_view, const InvRegIntfEntry*> paths[] = {
      {"/soap/IwsTarvel", tarvel}, {"/soap/iwstarvel", tarvel}, {"/a/b/IWSTARVEL", tarvel}, {"IwsTarvel", tarvel},
      {"/soap/InquireSoap", inquire}, {"/soap", nullptr}, {"/soap/", nullptr}, {"/soap/IwsTarvel/", nullptr},
      {"/soapx", nullptr},
  };
  for (auto [path, expect] : paths) EXPECT_EQ(registry.FindByURLPath(path), expect) << path;

  EXPECT_EQ(registry.FindByName("iWsTaRvEl"), tarvel);
  EXPECT_EQ(registry.FindByName("IwsTarvelX"), nullptr);
  EXPECT_EQ(registry.FindByGUID(IID_IwsTarvel), tarvel);
  EXPECT_EQ(registry.GetNamespaceByGUID(IID_IwsTarvel), "urn:wsTarvelIntf-IwsTarvel");
  TGUID other = IID_IwsTarvel;
  other.bytes[15] ^= 1;  // every byte counts
  EXPECT_EQ(registry.FindByGUID(other), nullptr);
  EXPECT_EQ(registry.GetNamespaceByGUID(other), "");
}

TEST_F(Registry, ByNameTheLastOfSeveralWins) {
  TInterfaceInfo a{"IDup", "U1", TGUID::Parse("{00000000-0000-0000-0000-0000000000D1}"), {}};
  TInterfaceInfo b{"idup", "U2", TGUID::Parse("{00000000-0000-0000-0000-0000000000D2}"), {}};
  registry.RegisterInterface(a);
  registry.RegisterInterface(b);
  // Both names match once case is ignored, and the two lookups then disagree: by name the later
  // entry U2 is returned, by URL path the earlier U1.
  EXPECT_EQ(registry.FindByName("IDUP")->UnitName, "U2");
  EXPECT_EQ(registry.FindByURLPath("/soap/IDUP")->UnitName, "U1");
}

// A test class whose instances report their life.
struct Probe {
  // The first count falls again as instances are destroyed, the second only grows. Instances keep
  // a reference to the Probe, so it must outlive them.
  std::atomic<int> alive{0}, made{0};
};
class TProbed final : public TInvokableClass, public IwsTarvel {
 public:
  explicit TProbed(Probe& p) : probe_(p) {
    ++probe_.alive;
    ++probe_.made;
  }
  ~TProbed() override { --probe_.alive; }
  std::int32_t fncRetornaValor(std::int32_t v) override { return v; }
  std::string fncRetornaValor(const std::string& v) override { return v; }
  // Doubles its argument instead of echoing it, so that a reply of 2.5 to 1.25 proves this class
  // ran and not TwsTarvel.
  double fncRetotnaValor(double v) override {
    EXPECT_EQ(probe_.alive.load(), 1);  // alive while the operation runs
    EXPECT_GE(RefCount(), 1u);
    return v * 2;
  }
  // Takes no reference, so a caller must keep its own TInvokableRef for as long as it uses the
  // pointer.
  IInvokable* GetInterface(const TGUID& iid) noexcept override {
    return iid == IID_IwsTarvel ? static_cast<IwsTarvel*>(this) : nullptr;
  }

 private:
  Probe& probe_;
};

TEST(RegistryClasses, EveryCallGetsAFreshInstanceReleasedWhenItEnds) {
  Probe probe;
  TInvokableClassInfo cls{"TProbed", nullptr, {IID_IwsTarvel}, {}};
  TInvokableClassRegistry registry;
  registry.RegisterInvokableClass(cls, [&probe] { return TInvokableRef<>(MakeInvokable<TProbed>(probe)); });
  registry.RegisterInterface(IwsTarvelInfo());  // the class is found for the later interface too
  const auto& entry = *registry.FindByName("IwsTarvel");
  ASSERT_EQ(entry.Impl, &cls);
  TRemotableTypeRegistry types;
  TOPToSoapDomConvert converter(registry, types);
  for (int call = 1; call <= 2; ++call) {
    std::string reply;
    invoke_soap_request(converter, entry, testing::DoubleRequest("1.25"), reply, registry);
    EXPECT_EQ(reply, testing::double_response("2.5"));
    EXPECT_EQ(probe.made.load(), call);
    EXPECT_EQ(probe.alive.load(), 0);
  }
  // A failing read creates no instance at all.
  std::string reply;
  invoke_soap_request(converter, entry, "<bad", reply, registry);
  // Still the 2 from the loop: the request is read before an instance is asked for.
  EXPECT_EQ(probe.made.load(), 2);
}

TEST(RegistryClasses, AClassWithoutInterfacesIsRefused) {
  TInvokableClassRegistry registry;
  TInvokableClassInfo bare{"TBare", nullptr, {}, {}};
  try {
    registry.RegisterInvokableClass(bare);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invokable Class TBare implements no interfaces");
  }
  // A class that declares none inherits its parent's table.
  TInvokableClassInfo parent{"TParent", nullptr, {IID_IwsTarvel}, {}};
  TInvokableClassInfo child{"TChild", &parent, {}, [] { return TInvokableRef<>(MakeInvokable<TwsTarvel>()); }};
  registry.RegisterInterface(IwsTarvelInfo());
  // Only the child is registered; its parent's table is reached through the pointer in the info.
  // The interface comes first here, the reverse of the order in the test before.
  registry.RegisterInvokableClass(child);
  EXPECT_EQ(registry.FindByName("IwsTarvel")->Impl, &child);
  // The first class wins; a later one does not replace it.
  registry.RegisterInvokableClass(TwsTarvel::ClassInfo());
  EXPECT_EQ(registry.FindByName("IwsTarvel")->Impl, &child);
}

TEST(RegistryClasses, InstancesComeFromTheFactoryOrTheConstructor) {
  TInvokableClassRegistry registry;
  registry.RegisterInvokableClass(TwsTarvel::ClassInfo());
  auto a = registry.GetInvokableObjectFromClass(TwsTarvel::ClassInfo());
  auto b = registry.GetInvokableObjectFromClass(TwsTarvel::ClassInfo());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->RefCount(), 1u);
  {
    TInvokableRef<> copy = a;
    EXPECT_EQ(a->RefCount(), 2u);
  }
  EXPECT_EQ(a->RefCount(), 1u);
  // Not derived from TInvokableClass and no factory: none.
  TInvokableClassInfo plain{"TPlain", nullptr, {IID_IwsTarvel}, {}};
  // Registration accepts a class that offers no way to make an instance. The lack shows later, as
  // an empty reference, so callers have to test what they get.
  registry.RegisterInvokableClass(plain);
  EXPECT_FALSE(registry.GetInvokableObjectFromClass(plain));
}

class TSelfDeleting final : public TInvokableClass {
 public:
  IInvokable* GetInterface(const TGUID&) noexcept override { return nullptr; }
  void DestroyNow() { delete this; }
};

TEST(RegistryClassesDeathTest, DestroyingAReferencedInstanceIsAnError) {
  // The statement runs in a child process, so its abort does not end the test run; the text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        auto ref = MakeInvokable<TSelfDeleting>();
        ref->DestroyNow();
      },
      "destroyed while still referenced");
}

TEST(TwsTarvelDirect, HandsBackWhatItGets) {
  auto ref = MakeInvokable<TwsTarvel>();
  IwsTarvel& t = *ref;
  EXPECT_EQ(t.fncRetornaValor(INT32_MIN), INT32_MIN);
  EXPECT_EQ(t.fncRetornaValor(INT32_MAX), INT32_MAX);
  EXPECT_EQ(t.fncRetornaValor(std::string()), "");
  // The length is passed because the literal holds a NUL, at which the string would otherwise end.
  const std::string bytes("a\0\xFF\x80", 4);
  EXPECT_EQ(t.fncRetornaValor(bytes), bytes);
  EXPECT_TRUE(std::isnan(t.fncRetotnaValor(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(t.fncRetotnaValor(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(t.fncRetotnaValor(-0.0)));
  EXPECT_EQ(ref->GetInterface(IID_InquireSoap), nullptr);
  // The operation table reaches the same methods.
  std::vector<TValue> p{std::int32_t{-7}};
  EXPECT_EQ(std::get<std::int32_t>(IwsTarvelInfo().operations[0].call(*ref, p)), -7);
}

TEST_F(Registry, ConcurrentCallsAndLookupsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TOPToSoapDomConvert own(registry, types);
      for (int i = 0; i < 200; ++i) {
        std::string reply;
        // Values differ between threads: thread 2 sends 2007 in round 7, so a reply that strayed
        // from another thread would not match.
        const std::string value = std::to_string(t * 1000 + i);
        invoke_soap_request(own, *registry.FindBySOAPAction("urn:wsTarvelIntf-IwsTarvel#x"), testing::DoubleRequest(value),
                          reply, registry);
        wrong += reply != testing::double_response(value);
        // Rounds 0, 50, 100 and 150 send a header entry that must fail, which mixes the fault
        // path, with its use of the shared type registry, into the ordinary calls.
        if (i % 50 == 0) {
          std::string fault;
          invoke_soap_request(own, Tarvel(), testing::Request("<x><y mustUnderstand=\"1\"/></x>",
                                                            "<soap:Header><H mustUnderstand=\"1\"/></soap:Header>"),
                            fault, registry);
          wrong += fault.find("MustUnderstand") == std::string::npos;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace service
