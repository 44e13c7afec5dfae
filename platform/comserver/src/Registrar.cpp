// Registry-script parser and runner, and type-library registration.
#include "comserver/Registrar.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <oleauto.h>

#include "comserver/Module.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorPropagation.h"
#include "winsupport/Registry.h"
#include "winsupport/UniqueHandle.h"

namespace comserver {
namespace {

// A value as the script has it, placeholders still in place. A number stays text until WriteValue,
// since its digits may come from a replacement.
struct Value {
    char kind = 's'; // 's' text, 'd' number
    std::string text;
};

// A node of the parsed tree, owning its subkeys. The parser reads one prefix word per key, so at
// most one of the two flags is set: noRemove matters when unregistering, forceRemove when
// registering.
struct Key {
    std::string name;
    bool noRemove = false;
    bool forceRemove = false;
    // Empty when the script gives no "=" after the name; registration then writes no default
    // value.
    std::optional<Value> defaultValue;
    std::vector<std::pair<std::string, Value>> namedValues;
    std::vector<Key> subkeys;
};

// The hive is one of the predefined handles, which need no closing, hence a bare HKEY.
struct Root {
    HKEY hive = nullptr;
    std::vector<Key> keys;
};

// A recursive-descent parser over one string: Next cuts tokens, and the Parse methods build the
// tree from them. The first syntax error clears ok_, after which Next yields nothing more and the
// recursion unwinds with false.
class ScriptParser {
public:
    explicit ScriptParser(const std::string& text) : text_(text) {}

    bool Parse(std::vector<Root>& roots)
    {
        std::string token;
        while (Next(token)) {
            Root root;
            root.hive = Hive(token);
            if (!root.hive || !Expect("{") || !ParseKeys(root.keys)) {
                return false;
            }
            roots.push_back(std::move(root));
        }
        // Next answers false both at the end of the text and after an error; ok_ tells them apart.
        // An empty script is valid and gives no roots.
        return ok_;
    }

private:
    // Names are matched with their case. A null answer makes Parse fail, so an unknown hive is
    // refused before the registry is touched.
    static HKEY Hive(const std::string& name)
    {
        if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") {
            return HKEY_CLASSES_ROOT;
        }
        if (name == "HKCU" || name == "HKEY_CURRENT_USER") {
            return HKEY_CURRENT_USER;
        }
        if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") {
            return HKEY_LOCAL_MACHINE;
        }
        return nullptr;
    }

    // Parses keys and named values up to the closing brace.
    bool ParseKeys(std::vector<Key>& keys)
    {
        std::string token;
        while (Next(token)) {
            if (token == "}") {
                return true;
            }
            Key key;
            // The prefix is a token of its own; the key's name is the one after it.
            if (token == "NoRemove" || token == "ForceRemove") {
                key.noRemove = token == "NoRemove";
                key.forceRemove = token == "ForceRemove";
                if (!Next(token)) {
                    return false;
                }
            }
            key.name = token;
            if (!ParseKeyBody(key)) {
                return false;
            }
            keys.push_back(std::move(key));
        }
        // The text ran out before the closing brace.
        return false;
    }

    // Both parts are optional: "Name", "Name = s 'x'" and "Name { ... }" are all complete keys.
    // Subkeys recurse through here, so the call depth follows the script's nesting.
    bool ParseKeyBody(Key& key)
    {
        if (Peek("=")) {
            Expect("=");
            Value value;
            if (!ParseValue(value)) {
                return false;
            }
            key.defaultValue = std::move(value);
        }
        if (!Peek("{")) {
            return true;
        }
        Expect("{");
        std::string token;
        while (Next(token)) {
            if (token == "}") {
                return true;
            }
            // Inside a body "val" is reserved and cannot name a subkey. The value's own name may
            // be quoted, which allows spaces in it.
            if (token == "val") {
                std::string name;
                Value value;
                if (!Next(name) || !Expect("=") || !ParseValue(value)) {
                    return false;
                }
                key.namedValues.emplace_back(std::move(name), std::move(value));
                continue;
            }
            Key subkey;
            if (token == "NoRemove" || token == "ForceRemove") {
                subkey.noRemove = token == "NoRemove";
                subkey.forceRemove = token == "ForceRemove";
                if (!Next(token)) {
                    return false;
                }
            }
            subkey.name = token;
            if (!ParseKeyBody(subkey)) {
                return false;
            }
            key.subkeys.push_back(std::move(subkey));
        }
        return false;
    }

    bool ParseValue(Value& value)
    {
        std::string kind;
        if (!Next(kind) || (kind != "s" && kind != "d")) {
            return Fail();
        }
        value.kind = kind[0];
        // The quote is checked before Next reads the text, because Next strips quotes and a bare
        // word would then look the same as a quoted one.
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '\'') {
            return Fail();
        }
        return Next(value.text);
    }

    // Consumes a token, and a mismatch ends the parse for good; optional parts are therefore
    // tested with Peek first.
    bool Expect(const char* wanted)
    {
        std::string token;
        return (Next(token) && token == wanted) || Fail();
    }

    // Moves past white space but leaves the token unread. At the end of the text pos_ equals the
    // size, which compare accepts and answers with a mismatch.
    bool Peek(const char* wanted)
    {
        SkipSpace();
        return text_.compare(pos_, std::char_traits<char>::length(wanted), wanted) == 0;
    }

    // Returns false so that callers can report and return in one statement.
    bool Fail()
    {
        ok_ = false;
        return false;
    }

    void SkipSpace()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }

    // A brace, "=", a quoted text ('' stands for one quote) or a bare word.
    bool Next(std::string& token)
    {
        token.clear();
        SkipSpace();
        if (!ok_ || pos_ >= text_.size()) {
            return false;
        }
        const char c = text_[pos_];
        // A brace followed by a hex digit starts a name that runs to the next "}", both braces
        // included. An opening brace therefore needs a space or line break before a name such as
        // "AppID".
        if (c == '{' && StartsBracedName()) {
            const size_t close = text_.find('}', pos_);
            if (close == std::string::npos) {
                return Fail();
            }
            token = text_.substr(pos_, close - pos_ + 1);
            pos_ = close + 1;
            return true;
        }
        if (c == '{' || c == '}' || c == '=') {
            token = c;
            ++pos_;
            return true;
        }
        if (c == '\'') {
            return QuotedText(token);
        }
        // The character here is no space, brace, "=" or quote, so the word gets at least one
        // character and the parser moves on.
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
               std::string_view("={}'").find(text_[pos_]) == std::string_view::npos) {
            token += text_[pos_++];
        }
        return true;
    }

    // '' inside a quoted text stands for one quote.
    bool QuotedText(std::string& token)
    {
        ++pos_;
        while (pos_ < text_.size()) {
            if (text_[pos_] == '\'') {
                // For 'it''s' the second quote is followed by another, so one quote is added and
                // both are skipped; the last quote has none after it and ends the text.
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                    token += '\'';
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                return true;
            }
            token += text_[pos_++];
        }
        return Fail();
    }

    // "{3F0A...}" is a key name, not an opening brace.
    bool StartsBracedName() const
    {
        return pos_ + 1 < text_.size() &&
               std::isxdigit(static_cast<unsigned char>(text_[pos_ + 1]));
    }

    // Only a reference: the script must outlive the parser, so a temporary must not be passed in.
    const std::string& text_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Puts the replacements into a value after parsing; unknown %NAME% stay.
std::string Expand(const std::string& text, const Replacements& replacements)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find('%', pos);
        if (start == std::string::npos) {
            // Without a further pair of "%" the rest is copied unchanged after the loop.
            break;
        }
        const size_t end = text.find('%', start + 1);
        if (end == std::string::npos) {
            break;
        }
        out.append(text, pos, start - pos);
        const auto found = replacements.find(text.substr(start + 1, end - start - 1));
        if (found != replacements.end()) {
            // The scan goes on behind the placeholder in the source text, so a "%" inside a
            // replacement is not expanded again.
            out += found->second;
            pos = end + 1;
        } else {
            // The closing "%" is kept back, as it may open the next placeholder. In "50% of
            // %MODULE%" the first pair encloses " of ", which is unknown; "% of " is copied and
            // the scan resumes at the second "%", where MODULE is found.
            out.append(text, start, end - start);
            pos = end;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// A null name stands for the key's default value.
HRESULT WriteValue(HKEY key, const char* name, const Value& value, const Replacements& replacements)
{
    const std::string text = Expand(value.text, replacements);
    bool written = false;
    if (value.kind == 'd') {
        char* end = nullptr;
        // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, "010" gives 8.
        // Trailing characters, as in "12x", leave end short of the terminator and are refused.
        const unsigned long number = std::strtoul(text.c_str(), &end, 0);
        if (text.empty() || *end != '\0') {
            return E_INVALIDARG;
        }
        written = winsupport::WriteRegDword(key, name, static_cast<DWORD>(number));
    } else {
        written = winsupport::WriteRegString(key, name, text);
    }
    return written ? S_OK : HRESULT_FROM_WIN32(ERROR_CANTWRITE);
}

HRESULT RegisterKey(HKEY parent, const Key& key, const Replacements& replacements)
{
    // Clears out subkeys and values the script does not mention. The result is not examined, since
    // on a first registration there is no such key.
    if (key.forceRemove) {
        ::RegDeleteTreeA(parent, key.name.c_str());
    }
    winsupport::UniqueRegKey handle = winsupport::CreateRegKey(parent, key.name);
    if (!handle) {
        return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
    }
    if (key.defaultValue) {
        RETURN_IF_FAILED(WriteValue(handle.Get(), nullptr, *key.defaultValue, replacements));
    }
    for (const auto& [name, value] : key.namedValues) {
        RETURN_IF_FAILED(WriteValue(handle.Get(), name.c_str(), value, replacements));
    }
    // The handle stays open through this loop, being the parent under which the subkeys are
    // created.
    for (const Key& subkey : key.subkeys) {
        RETURN_IF_FAILED(RegisterKey(handle.Get(), subkey, replacements));
    }
    return S_OK;
}

// Reports no failures: a key that is already gone does not stop the others from being removed.
void UnregisterKey(HKEY parent, const Key& key)
{
    // The whole subtree goes here, so flags on keys further down play no part. With "NoRemove
    // CLSID" around a class's key, CLSID is opened and kept and the class's key is deleted.
    if (!key.noRemove) {
        ::RegDeleteTreeA(parent, key.name.c_str());
        return;
    }
    winsupport::UniqueRegKey handle =
        winsupport::OpenRegKey(parent, key.name, KEY_READ | KEY_WRITE);
    if (!handle) {
        return;
    }
    // The key itself stays, so the named values the script put into it are removed one by one.
    for (const auto& named : key.namedValues) {
        ::RegDeleteValueA(handle.Get(), named.first.c_str());
    }
    for (const Key& subkey : key.subkeys) {
        UnregisterKey(handle.Get(), subkey);
    }
}

} // namespace

// Parsing is complete before the first key is touched. A failure while registering returns at once
// and leaves what was already written. Replacements apply to values, not to key or value names.
HRESULT RunRegistryScript(const std::string& script, bool registering,
                          const Replacements& replacements)
{
    std::vector<Root> roots;
    ScriptParser parser(script);
    if (!parser.Parse(roots)) {
        return E_INVALIDARG;
    }
    for (const Root& root : roots) {
        for (const Key& key : root.keys) {
            if (registering) {
                RETURN_IF_FAILED(RegisterKey(root.hive, key, replacements));
            } else {
                UnregisterKey(root.hive, key);
            }
        }
    }
    return S_OK;
}

HRESULT RunRegistryResource(int resourceId, bool registering)
{
    const HINSTANCE module = Module::Instance();
    HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(resourceId), "REGISTRY");
    HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
    const char* data = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    // A null from any of the three steps is passed down to here, so one check covers them.
    if (!data) {
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    // The resource is not zero-terminated, so its length has to come from SizeofResource.
    const std::string script(data, ::SizeofResource(module, found));
    return RunRegistryScript(script, registering, {{"MODULE", Module::Path()}});
}

HRESULT RegisterModuleTypeLib()
{
    std::wstring path = Module::WidePath();
    winsupport::ComPtr<ITypeLib> library;
    // REGKIND_NONE loads without registering, which leaves that to the explicit call below.
    RETURN_IF_FAILED(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Put()));
    return ::RegisterTypeLib(library.Get(), path.data(), nullptr);
}

HRESULT UnregisterModuleTypeLib()
{
    winsupport::ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(::LoadTypeLibEx(Module::WidePath().c_str(), REGKIND_NONE, library.Put()));
    TLIBATTR* attributes = nullptr;
    RETURN_IF_FAILED(library->GetLibAttr(&attributes));
    // The identity to remove is read from the library itself, so it matches what registration
    // recorded. The attributes are released after the call, which still reads from them.
    const HRESULT hr =
        ::UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                            attributes->lcid, attributes->syskind);
    library->ReleaseTLibAttr(attributes);
    return hr;
}

} // namespace comserver
