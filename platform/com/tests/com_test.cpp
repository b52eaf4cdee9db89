/*
 * Exercises apartments, object creation, reference counting, strings, variants, arrays and GUID
 * text through the public calls. Thing counts its live instances and exposes its reference count,
 * so the tests can see each reference being taken and given back. The ComTest fixture registers
 * its class and joins the thread before a test, then undoes both and checks that no instance is
 * left. Apartment tests run on threads of their own, because join counts belong to a thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "com/com.h"

namespace {

// A small counted object with two interfaces, to watch references move.
struct ITestThing : IUnknown {
  static constexpr IID kIid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  virtual int Value() = 0;
};

// A plain int is enough, as things are created only on the thread that runs the test.
int g_live_things = 0;

class Thing final : public ITestThing {
 public:
  Thing() { ++g_live_things; }
  ~Thing() override { --g_live_things; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // ITestThing derives directly from IUnknown, so one pointer serves both identifiers.
    if (iid == IID_IUnknown || iid == ITestThing::kIid) {
      *object = static_cast<ITestThing*>(this);
      // This is the caller's reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone after delete this.
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  int Value() override { return 42; }
  // Not part of the interface, so tests cast to Thing to read it.
  ULONG Count() const { return refs_.Value(); }

 private:
  com::RefCount refs_;
};

constexpr CLSID kThingClass = {0xAAAA0001, 0xBBBB, 0xCCCC, {9, 9, 9, 9, 9, 9, 9, 9}};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com::RegisterClassFactory(kThingClass, com::CreateObject<Thing>);
    // SUCCEEDED also accepts S_FALSE, the answer when the thread had already joined.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  // Leaves as often as the thread has joined, however many joins a test added. Pointers local to
  // the test body are already destroyed here, so a remaining instance means a lost reference.
  void TearDown() override {
    while (com::ThreadJoinCount() > 0) CoUninitialize();
    com::UnregisterClassFactory(kThingClass);
    EXPECT_EQ(g_live_things, 0);
  }
};

TEST(ComApartment, JoinCountsPerThreadAndRefusesTheOtherModel) {
  // A new thread starts with no joins, whatever earlier tests did on the main one.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // The two accepted joins count; the refused one does not.
    EXPECT_EQ(com::ThreadJoinCount(), 2);
    int dummy = 0;
    EXPECT_EQ(CoInitializeEx(&dummy, COINIT_MULTITHREADED), E_INVALIDARG);
    // The inner thread can pick the other model while this one is still joined, since each has its
    // own apartment.
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(com::ThreadJoinCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // a thread that left may join another model
    CoUninitialize();
  }).join();
}

TEST(ComApartment, CreationNeedsAJoinedThread) {
  std::thread([] {
    com::ComPtr<ITestThing> thing;
    // The class is not registered here either, so this also shows that the join is checked before
    // the table.
    EXPECT_EQ(com::CreateInstance(kThingClass, &thing), CO_E_NOTINITIALIZED);
    EXPECT_FALSE(thing);
  }).join();
}

TEST_F(ComTest, CreatesRegisteredClassesOnly) {
  com::ComPtr<ITestThing> thing;
  ASSERT_EQ(com::CreateInstance(kThingClass, &thing), S_OK);
  EXPECT_EQ(thing->Value(), 42);
  // The object starts with 1, QueryInterface raises it to 2, and CreateObject gives its own
  // reference back.
  EXPECT_EQ(static_cast<Thing*>(thing.get())->Count(), 1u);

  // Starts as a non-null value to show that a failed call clears it.
  void* raw = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(GUID_NULL, nullptr, CLSCTX_ALL, IID_IUnknown, &raw), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(raw, nullptr);
  // The class is registered, but this context lacks the in-process bit.
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &raw),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(kThingClass, thing, CLSCTX_ALL, IID_IUnknown, &raw), CLASS_E_NOAGGREGATION);
  // Here a Thing is built before the interface is refused; CreateObject's Release then destroys
  // it, which TearDown confirms.
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_ALL, IID_IConnectionPoint, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ComTest, CountedReferencesAddAndGiveBackExactlyOnce) {
  com::ComPtr<ITestThing> first;
  ASSERT_EQ(com::CreateInstance(kThingClass, &first), S_OK);
  auto* object = static_cast<Thing*>(first.get());
  {
    com::ComPtr<ITestThing> copy = first;
    com::ComPtr<IUnknown> unknown;
    ASSERT_EQ(copy.As(&unknown), S_OK);
    // The three are first, copy and unknown.
    EXPECT_EQ(object->Count(), 3u);
    com::ComPtr<ITestThing> moved = std::move(copy);
    EXPECT_FALSE(copy);
    // A move hands the reference over, so the count stays at 3.
    EXPECT_EQ(object->Count(), 3u);
  }
  // Leaving the scope released moved and unknown; the emptied copy had nothing to give back.
  EXPECT_EQ(object->Count(), 1u);
  com::ComPtr<IConnectionPoint> none;
  EXPECT_EQ(first.As(&none), E_NOINTERFACE);
  first.Reset();
  EXPECT_EQ(g_live_things, 0);
}

TEST_F(ComTest, FailingRuntimeCallsCanBeInjected) {
  // Overrides string allocation alone, to act out a lack of memory.
  struct NoStrings : com::RuntimeWrapper {
    using RuntimeWrapper::RuntimeWrapper;
    BSTR AllocString(const OLECHAR*, UINT) override { return nullptr; }
  } no_strings(com::Runtime::Default());
  com::Runtime::SetCurrent(&no_strings);
  EXPECT_EQ(SysAllocString(L"abc"), nullptr);
  // The plain call reports failure as null, while the owning classes turn that null into an
  // exception.
  EXPECT_THROW(com::ComBSTR(L"abc"), std::bad_alloc);
  EXPECT_THROW(com::ComVariant(L"abc"), std::bad_alloc);
  // The wrapper is a local object, so it must be uninstalled before the test ends and its pointer
  // dangles.
  com::Runtime::SetCurrent(nullptr);
  EXPECT_EQ(com::Runtime::Current(), com::Runtime::Default());
}

TEST(ComStrings, LengthsAndEmbeddedTerminators) {
  BSTR text = SysAllocString(L"abc");
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysStringByteLen(text), 6u);
  EXPECT_EQ(text[3], L'\0');
  SysFreeString(text);
  // The length is given because SysAllocString would stop at the inner terminator and store only
  // one character.
  BSTR counted = SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(SysStringLen(counted), 3u);
  SysFreeString(counted);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // The count of 3 is needed here too, or the wstring would end after x.
  com::ComBSTR copy{std::wstring(L"x\0y", 3)};
  EXPECT_EQ(com::ComBSTR(copy).str(), std::wstring(L"x\0y", 3));
}

TEST_F(ComTest, VariantsOwnTheirValues) {
  com::ComVariant number(LONG{0});
  EXPECT_EQ(number.vt, VT_I4);
  EXPECT_EQ(number.GetSize(), 6u);
  com::ComVariant text(L"101");
  EXPECT_EQ(text.GetSize(), 8u + 2 * 3);
  com::ComVariant empty_text(L"");
  // Tag 2, length 4 and terminator 2 remain when there are no characters.
  EXPECT_EQ(empty_text.GetSize(), 8u);
  com::ComVariant copy = text;
  // Different pointers show a real copy; with a shared one, both destructors would free the same
  // string.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(std::wstring(copy.bstrVal), L"101");

  com::ComPtr<ITestThing> thing;
  ASSERT_EQ(com::CreateInstance(kThingClass, &thing), S_OK);
  {
    com::ComVariant holder;
    holder.vt = VT_UNKNOWN;
    holder.punkVal = thing;
    // Setting punkVal by hand counts nothing, so this adds the reference that holder's destructor
    // will release.
    thing->AddRef();
    com::ComVariant second = holder;
    // One each for thing, holder and second.
    EXPECT_EQ(static_cast<Thing*>(thing.get())->Count(), 3u);
  }
  EXPECT_EQ(static_cast<Thing*>(thing.get())->Count(), 1u);

  VARIANT odd;
  VariantInit(&odd);
  // This value lacks the VT_ARRAY bit and matches no known tag, so it reaches the refusal. A bare
  // VARIANT has no destructor, so nothing clears it later.
  odd.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComSafeArray, ByteVectorBoundsAndLocks) {
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 6);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(SafeArrayGetDim(bytes), 1u);
  // Both start at -1, so a bound that was not written would show.
  LONG lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetLBound(bytes, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(bytes, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 5);
  EXPECT_EQ(SafeArrayGetUBound(bytes, 2, &upper), DISP_E_BADINDEX);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
  // Index 5 is the last of the six bytes, matching the upper bound.
  static_cast<BYTE*>(data)[5] = 0xAB;
  // The refusal frees nothing, so the array can still be unlocked and destroyed below.
  EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(bytes), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(bytes), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(bytes), S_OK);
  // Strings are not among the element types, so no array is made.
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 2), nullptr);

  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_UI1;
  holder.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  EXPECT_EQ(VariantClear(&holder), S_OK);  // frees the array (checked by the leak checker)
  EXPECT_EQ(holder.vt, VT_EMPTY);
}

TEST(ComGuid, TextRoundTripAndEquality) {
  const std::string text = "{2933BF90-7B36-11D2-B20E-00C04F983E60}";
  GUID parsed{};
  ASSERT_TRUE(com::GuidFromString(text, &parsed));
  EXPECT_EQ(com::GuidToString(parsed), text);
  GUID lower{};
  // Lower-case digits parse to the same value, though printing gives upper case.
  ASSERT_TRUE(com::GuidFromString("{2933bf90-7b36-11d2-b20e-00c04f983e60}", &lower));
  EXPECT_EQ(parsed, lower);
  EXPECT_NE(parsed, GUID_NULL);
  // One digit short: 37 characters fail the length test.
  EXPECT_FALSE(com::GuidFromString("{2933BF90-7B36-11D2-B20E-00C04F983E6}", &parsed));
  // The length is right, but index 9 holds a plus where a dash must stand.
  EXPECT_FALSE(com::GuidFromString("{2933BF90+7B36-11D2-B20E-00C04F983E60}", &parsed));
  EXPECT_EQ(com::GuidToString(IID_IConnectionPointContainer), "{B196B284-BAB4-101A-B69C-00AA00341D07}");
  EXPECT_STREQ(com::HResultName(RPC_E_CHANGED_MODE), "RPC_E_CHANGED_MODE");
  // S_FALSE is not zero yet counts as success, so results must be tested with the macros and not
  // against S_OK alone.
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
}

}  // namespace
