// A table of cases, each driving one proxy over a fresh scripted COM object.
// The proxy is made from the object's IUnknown and must hold its interface; a
// case must leave the object's references as it found them, and the proxy's
// end must release every reference it took.
#pragma once

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <unknwn.h>

template <typename Object, typename Proxy> struct ProxyCase {
    const char* name;
    std::function<void(Object&, Proxy&)> run;
};

// `beforeEnd` runs after each case, before the proxy goes: where the proxy's
// end makes a call, it sets the expectation for it.
template <typename Object, typename Proxy, std::size_t N, typename BeforeEnd>
void RunProxyCases(const ProxyCase<Object, Proxy> (&cases)[N], BeforeEnd beforeEnd)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Object object;
        {
            Proxy proxy(static_cast<IUnknown*>(&object));
            ASSERT_EQ(static_cast<decltype(proxy.Interface())>(&object), proxy.Interface());
            const long held = object.ExtraReferences();
            c.run(object, proxy);
            EXPECT_EQ(held, object.ExtraReferences()) << "references after the operation";
            beforeEnd(object);
        }
        EXPECT_EQ(0, object.ExtraReferences()) << "references after destruction";
    }
}

template <typename Object, typename Proxy, std::size_t N>
void RunProxyCases(const ProxyCase<Object, Proxy> (&cases)[N])
{
    RunProxyCases(cases, [](Object&) {});
}
