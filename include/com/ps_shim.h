/* Force-included when compiling widl-generated proxy/stub code: mingw-w64's rpcproxy.h does not
   declare these three rpcrt4 exports, which -Oif proxies reference. */
#pragma once
#include <unknwn.h>
#ifdef __cplusplus
extern "C" {
#endif
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppv);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
#ifdef __cplusplus
}
#endif
