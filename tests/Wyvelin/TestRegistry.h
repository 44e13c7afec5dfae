// Gives a test its own registry: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of
// this process are redirected to fresh scratch keys for the test's life, so
// every test starts from an empty registry and leaves the prefix as it was.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

// The constructor makes two keys under the real HKEY_CURRENT_USER and then points both predefined
// roots at them, so code that opens HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE lands in the scratch
// tree. The static helpers take one of those roots and go through the same redirection, so they
// need a living TestRegistry to stay out of the real registry. The redirection holds for the whole
// process, which is why the object can't be copied: a copy's destructor would lift it early.
class TestRegistry {
public:
    TestRegistry()
    {
        static int serial = 0;
        scratch_ = "Software\\ZelmTests\\Registry" + std::to_string(::GetCurrentProcessId()) + "_" +
                   std::to_string(++serial);
        // Both keys must exist before the first override; after it, HKEY_CURRENT_USER would
        // already mean the User key. The machine key also lies under the current user.
        user_ = Create(scratch_ + "\\User");
        machine_ = Create(scratch_ + "\\Machine");
        EXPECT_EQ(ERROR_SUCCESS, ::RegOverridePredefKey(HKEY_CURRENT_USER, user_.Get()));
        EXPECT_EQ(ERROR_SUCCESS, ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.Get()));
    }
    ~TestRegistry()
    {
        ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        // The roots are real again here, so scratch_ names the same tree the constructor made; its
        // handles are closed before the tree is deleted.
        user_.Reset();
        machine_.Reset();
        ::RegDeleteTreeA(HKEY_CURRENT_USER, scratch_.c_str());
    }
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;

    // Opens without creating, so asking leaves no key behind.
    static bool KeyExists(HKEY root, const std::string& path)
    {
        winsupport::UniqueRegKey key;
        return ::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) == ERROR_SUCCESS;
    }

    // Stores raw bytes under any type, as a damaged or foreign value would be.
    static void SetRaw(HKEY root, const std::string& path, const char* name, DWORD type,
                       const void* bytes, DWORD size)
    {
        winsupport::UniqueRegKey key = Create(path, root);
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key.Get(), name, 0, type,
                                                  static_cast<const BYTE*>(bytes), size));
    }
    static void SetText(HKEY root, const std::string& path, const char* name,
                        const std::string& text)
    {
        // The size counts the closing NUL: "abc" is stored as 4 bytes, and RawBytes gives back all
        // 4.
        SetRaw(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
    static void DeleteValue(HKEY root, const std::string& path, const char* name)
    {
        // Create makes a missing key, so the path exists afterwards even if there was no value to
        // delete.
        winsupport::UniqueRegKey key = Create(path, root);
        ::RegDeleteValueA(key.Get(), name);
    }
    // The value's exact bytes; empty when missing.
    static std::string RawBytes(HKEY root, const std::string& path, const char* name)
    {
        winsupport::UniqueRegKey key;
        if (::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
            return {};
        }
        DWORD size = 0;
        // Without a buffer the call reports only the size, which the second call then fills. A
        // value of zero bytes also comes back empty; ValueExists tells it from a missing one.
        if (::RegQueryValueExA(key.Get(), name, nullptr, nullptr, nullptr, &size) !=
            ERROR_SUCCESS) {
            return {};
        }
        std::string bytes(size, '\0');
        ::RegQueryValueExA(key.Get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(bytes.data()),
                           &size);
        return bytes;
    }
    static bool ValueExists(HKEY root, const std::string& path, const char* name)
    {
        winsupport::UniqueRegKey key;
        return ::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) == ERROR_SUCCESS &&
               ::RegQueryValueExA(key.Get(), name, nullptr, nullptr, nullptr, nullptr) ==
                   ERROR_SUCCESS;
    }

private:
    static winsupport::UniqueRegKey Create(const std::string& path, HKEY root = HKEY_CURRENT_USER)
    {
        winsupport::UniqueRegKey key;
        ::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Put(),
                          nullptr);
        return key;
    }

    std::string scratch_;
    winsupport::UniqueRegKey user_;
    winsupport::UniqueRegKey machine_;
};
