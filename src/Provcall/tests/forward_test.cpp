// The forwarding rule's handling of what a call hands out, against a stand-in context (no
// provider, no chip): an output handle is 0 when the call hands out nothing; an object the call
// made that cannot be given a handle (here one of no provider kind) is closed in its context
// again, and no reference of it stays behind; an object the context keeps is let go of, not closed.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <vector>

#include "forward.h"

namespace {

using provcall::Forward;
using provcall::Handle;
using provcall::Handles;
using provcall::Kind;

// An object that answers none of the provider's interfaces, counting its references.
class Stray : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 0;
};

// A context whose CreateObject makes `made` (one reference in its list, one handed out), whose
// GetTCMObject hands out `kept` (a reference handed out, the context's own kept elsewhere), whose
// GetDefaultPolicy hands out nothing, and whose CloseObject drops the list's reference.
class StandInContext : public ITCPAContext {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    const bool mine = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ITCPAContext;
    *out = mine ? static_cast<ITCPAContext*>(this) : nullptr;
    return mine ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Connect(LPWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP CreateObject(UINT32, UINT32, IUnknown** out) override {
    made.AddRef();  // the list's
    listed = true;
    made.AddRef();  // the caller's
    *out = &made;
    return S_OK;
  }
  // As the provider does when asked to: the new key is in the context and handed out before its
  // load fails.
  STDMETHODIMP LoadKeyByBlob(IUnknown*, UINT32, BYTE*, IUnknown** out) override {
    if (handOutBeforeLoad) CreateObject(10, 0, out);
    return loadAnswer;
  }
  STDMETHODIMP GetTCMObject(IUnknown** out) override {
    kept.AddRef();
    *out = &kept;
    return S_OK;
  }
  STDMETHODIMP GetDefaultPolicy(ITCPAPolicy** out) override {
    *out = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetCapability(UINT32, UINT32, BYTE*, UINT32*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP CloseObject(IUnknown* object) override {
    closed.push_back(object);
    if (object == &made && listed) {
      listed = false;
      made.Release();
    }
    return S_OK;
  }
  STDMETHODIMP FreeMemory(BYTE*) override { return S_OK; }

  Stray made, kept;
  bool listed = false;
  HRESULT loadAnswer = E_NOTIMPL;
  bool handOutBeforeLoad = false;
  std::vector<IUnknown*> closed;
};

TEST(Forward, WhatACallHandsOutBecomesAHandleOrGoesAgain) {
  StandInContext context;
  const Handle ctx = Handles().AddContext(static_cast<ITCPAContext*>(&context), -1);
  ASSERT_NE(ctx, 0u);

  Handle out = 0x5A5A5A5A;
  EXPECT_EQ(Forward(ctx, Kind::Context, &ITCPAContext::GetDefaultPolicy, provcall::Out(&out, Kind::Policy)), 0u);
  EXPECT_EQ(out, 0u) << "nothing handed out: 0, not the old value";

  out = 0x5A5A5A5A;
  EXPECT_EQ(Forward(ctx, Kind::Context, &ITCPAContext::CreateObject, 1u, 0u, provcall::Made(&out)),
            tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(out, 0u);
  ASSERT_EQ(context.closed.size(), 1u) << "the made object is closed in its context";
  EXPECT_EQ(context.closed[0], &context.made);
  EXPECT_EQ(context.made.refs, 0u) << "and no reference of it is left";

  out = 0x5A5A5A5A;
  EXPECT_EQ(Forward(ctx, Kind::Context, &ITCPAContext::GetTCMObject, provcall::Out(&out, Kind::Tcm)),
            tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(context.closed.size(), 1u) << "an object the context keeps is not closed";
  EXPECT_EQ(context.kept.refs, 0u) << "the reference handed out with it is given back";

  provcall::Entry e;
  EXPECT_TRUE(Handles().RemoveContext(ctx, e));
  EXPECT_EQ(Handles().Size(), 0u) << "no handle was handed out";
}

// A call that fails at any step, before the provider is called or in it, leaves 0 in the caller's
// out-handle, not what the variable held before.
TEST(Forward, AFailingCallLeavesZeroInTheOutHandle) {
  StandInContext context;
  const Handle ctx = Handles().AddContext(static_cast<ITCPAContext*>(&context), -1);
  ASSERT_NE(ctx, 0u);
  const Handle unknown = ctx + 0x100;
  struct Case {
    const char* what;
    Handle first;
    Handle unwrapping;
    HRESULT answer;
    uint32_t result;
  };
  const Case cases[] = {
      {"the provider's own failure code", ctx, 0, HRESULT(tcm::TSP_E_BAD_PARAMETER), tcm::TSP_E_BAD_PARAMETER},
      {"a failed HRESULT", ctx, 0, E_NOTIMPL, tcm::TSP_E_FAIL},
      {"a null first handle", 0, 0, S_OK, tcm::TSP_E_INVALID_HANDLE},
      {"a first handle that names nothing", unknown, 0, S_OK, tcm::TSP_E_INVALID_HANDLE},
      {"an input handle that names nothing", ctx, unknown, S_OK, tcm::TSP_E_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    context.loadAnswer = c.answer;
    Handle out = 0x5A5A5A5A;
    BYTE blob[4] = {};
    EXPECT_EQ(Forward(c.first, Kind::Context, &ITCPAContext::LoadKeyByBlob, provcall::In(c.unwrapping, Kind::Key),
                      UINT32(sizeof blob), blob, provcall::Made(&out, Kind::Key)),
              c.result)
        << c.what;
    EXPECT_EQ(out, 0u) << c.what;
  }
  provcall::Entry e;
  EXPECT_TRUE(Handles().RemoveContext(ctx, e));
  EXPECT_EQ(Handles().Size(), 0u);
}

// A call that fails after it has handed out an object it made: the object is closed in its
// context and no reference of it stays, however often the call fails.
TEST(Forward, WhatAFailedCallHandedOutGoesAgain) {
  StandInContext context;
  context.handOutBeforeLoad = true;
  context.loadAnswer = HRESULT(tcm::TSP_E_BAD_PARAMETER);
  const Handle ctx = Handles().AddContext(static_cast<ITCPAContext*>(&context), -1);
  ASSERT_NE(ctx, 0u);
  BYTE blob[4] = {1, 2, 3, 4};
  for (size_t i = 1; i <= 3; ++i) {
    Handle out = 0x5A5A5A5A;
    EXPECT_EQ(Forward(ctx, Kind::Context, &ITCPAContext::LoadKeyByBlob, provcall::In(0, Kind::Key), UINT32(sizeof blob),
                      blob, provcall::Made(&out, Kind::Key)),
              tcm::TSP_E_BAD_PARAMETER);
    ASSERT_EQ(context.closed.size(), i) << "the failed call's key is closed in its context";
    EXPECT_EQ(context.closed.back(), &context.made);
    EXPECT_EQ(context.made.refs, 0u) << "and no reference of it is left";
  }
  provcall::Entry e;
  EXPECT_TRUE(Handles().RemoveContext(ctx, e));
  EXPECT_EQ(Handles().Size(), 0u) << "no handle was handed out";
}

}  // namespace
