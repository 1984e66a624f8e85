/*
 * Registers and unregisters keys from a brace-structured script: Parser turns the text into trees
 * of keys, each with an optional default value, named values and a mode. RegisterKey and
 * UnregisterKey then walk the trees. Tokens may contain %name% markers, which are replaced from a
 * caller-supplied map while reading. RunRegistrationScript parses the whole script before touching
 * the registry, then applies each root key in order and stops at the first failure.
 * RegisterLocalServer and the type library functions build scripts as text, quoting their inputs,
 * and run them with no replacements.
 */
#include "com/registrar.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "win/registry.h"

namespace com {

namespace {

// `type` selects how SetValue encodes `text`; 0 means the key has no default value.
struct ScriptValue {
    char type = 0;  // s, d, b, m; 0 = none
    std::string text;
};

struct ScriptKey {
    // kNoRemove keeps the key on unregister, kForceRemove deletes its tree before creating it and
    // on unregister, and kDelete only deletes it on register.
    enum class Mode { kNormal, kNoRemove, kForceRemove, kDelete } mode = Mode::kNormal;
    std::string name;
    ScriptValue value;
    std::vector<std::pair<std::string, ScriptValue>> values;
    std::vector<ScriptKey> children;
};

struct ScriptRoot {
    win::HKEY hive;
    std::vector<ScriptKey> keys;
};

class Parser {
  public:
    Parser(std::string_view text, const Replacements& replacements)
        : text_(text), replacements_(replacements) {}

    // Each root is a hive name followed by a braced body. Next returns false both at the end of
    // text and on a lexing error, so the loop ends either way, and `ok_` tells the two apart.
    bool Parse(std::vector<ScriptRoot>* roots) {
        std::string token;
        while (Next(&token)) {
            ScriptRoot root{RootKey(token), {}};
            if (root.hive == nullptr || !Expect("{") || !Body(&root.keys, nullptr)) return false;
            roots->push_back(std::move(root));
        }
        return ok_;
    }

  private:
    static win::HKEY RootKey(const std::string& name) {
        if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") return win::HKEY_CLASSES_ROOT;
        if (name == "HKCU" || name == "HKEY_CURRENT_USER") return win::HKEY_CURRENT_USER;
        if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") return win::HKEY_LOCAL_MACHINE;
        return nullptr;
    }

    // Reads keys (and with `values` named values) up to the closing brace.
    bool Body(std::vector<ScriptKey>* keys,
              std::vector<std::pair<std::string, ScriptValue>>* values) {
        std::string token;
        // Reaching the end of text before a "}" fails the body.
        while (Next(&token)) {
            if (token == "}") return true;
            // Named values are allowed only inside a key's body; at root level, "val" is read as a
            // key name.
            if (token == "val" && values != nullptr) {
                std::string name;
                ScriptValue value;
                if (!Next(&name) || !Expect("=") || !Value(&value)) return false;
                values->emplace_back(name, value);
                continue;
            }
            ScriptKey key;
            if (token == "NoRemove")
                key.mode = ScriptKey::Mode::kNoRemove;
            else if (token == "ForceRemove")
                key.mode = ScriptKey::Mode::kForceRemove;
            else if (token == "Delete")
                key.mode = ScriptKey::Mode::kDelete;
            // A mode word must be followed by the key name.
            if (key.mode != ScriptKey::Mode::kNormal && !Next(&token)) return false;
            if (token == "{" || token == "}" || token == "=") return false;
            key.name = token;
            // Peek checks the next character without consuming it, so a key may have a value, a
            // body, both or neither.
            if (Peek() == '=') {
                Expect("=");
                if (!Value(&key.value)) return false;
            }
            if (Peek() == '{') {
                Expect("{");
                if (!Body(&key.children, &key.values)) return false;
            }
            keys->push_back(std::move(key));
        }
        return false;  // no closing brace
    }

    // The type must be exactly one of s, d, b or m, followed by one token of text.
    bool Value(ScriptValue* value) {
        std::string type, text;
        if (!Next(&type) || type.size() != 1 ||
            std::string("sdbm").find(type[0]) == std::string::npos)
            return false;
        if (!Next(&text)) return false;
        value->type = type[0];
        value->text = text;
        return true;
    }

    bool Expect(const char* wanted) {
        std::string token;
        return Next(&token) && token == wanted;
    }

    char Peek() {
        SkipBlanks();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    void SkipBlanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    // The next token: a brace, "=", a quoted string ('' inside for one quote) or a word.
    bool Next(std::string* token) {
        SkipBlanks();
        if (pos_ >= text_.size()) return false;
        token->clear();
        char c = text_[pos_];
        // A brace followed by a hex digit starts a GUID key name, read up to the next "}" as one
        // token. A brace followed by a blank is an ordinary brace.
        if (c == '{' && pos_ + 1 < text_.size() &&
            std::isxdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
            // A GUID written as a key name: {B95EEE80-C751-4B04-9B50-D554C60F1372}
            size_t close = text_.find('}', pos_);
            if (close == std::string_view::npos) return ok_ = false;
            *token = std::string(text_.substr(pos_, close - pos_ + 1));
            pos_ = close + 1;
            return true;
        }
        if (c == '{' || c == '}' || c == '=') {
            *token = std::string(1, c);
            ++pos_;
            return true;
        }
        // Inside quotes, two quotes in a row give one quote character. For example, 'it''s' gives
        // the token it's.
        if (c == '\'') {
            for (++pos_; pos_ < text_.size(); ++pos_) {
                if (text_[pos_] == '\'') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        *token += '\'';
                        ++pos_;
                        continue;
                    }
                    ++pos_;
                    return Replace(token);
                }
                *token += text_[pos_];
            }
            ok_ = false;  // unterminated string
            return false;
        }
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
               text_[pos_] != '{' && text_[pos_] != '}' && text_[pos_] != '=')
            *token += text_[pos_++];
        // Both quoted and bare tokens go through Replace, so markers work in either.
        return Replace(token);
    }

    // %name% is replaced by the map entry for `name`, and %% gives one percent sign. An unclosed
    // marker or an unknown name sets `ok_` false and fails the parse. For example, with {MODULE:
    // a.so}, "%MODULE%x" becomes "a.sox".
    bool Replace(std::string* token) {
        std::string out;
        for (size_t i = 0; i < token->size(); ++i) {
            if ((*token)[i] != '%') {
                out += (*token)[i];
                continue;
            }
            size_t close = token->find('%', i + 1);
            if (close == std::string::npos) {
                ok_ = false;
                return false;
            }
            std::string name = token->substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += '%';
            } else {
                auto it = replacements_.find(name);
                if (it == replacements_.end()) {
                    ok_ = false;
                    return false;
                }
                out += it->second;
            }
            i = close;
        }
        *token = out;
        return true;
    }

    std::string_view text_;
    const Replacements& replacements_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Encodes `text` by type. For 'd', strtoul with base 0 reads "0x10" as 16 and "010" as 8. For 'b',
// hex pairs become bytes and a trailing odd digit is dropped. For 'm', each literal backslash-zero
// becomes a NUL and two NULs end the list. An untyped value writes nothing and reports success.
LONG SetValue(win::HKEY key, const std::string& name, const ScriptValue& value) {
    std::vector<BYTE> bytes;
    DWORD type = win::REG_SZ;
    switch (value.type) {
        case 's':
            bytes = win::RegStringBytes(value.text);
            break;
        case 'd': {
            type = win::REG_DWORD;
            auto number = static_cast<DWORD>(std::strtoul(value.text.c_str(), nullptr, 0));
            bytes.resize(4);
            std::memcpy(bytes.data(), &number, 4);
            break;
        }
        case 'b':
            type = win::REG_BINARY;
            for (size_t i = 0; i + 1 < value.text.size(); i += 2)
                bytes.push_back(
                    static_cast<BYTE>(std::strtoul(value.text.substr(i, 2).c_str(), nullptr, 16)));
            break;
        case 'm': {
            type = win::REG_MULTI_SZ;
            std::string text = value.text;
            for (size_t at = text.find("\\0"); at != std::string::npos;
                 at = text.find("\\0", at + 1))
                text.replace(at, 2, 1, '\0');
            bytes.assign(text.begin(), text.end());
            bytes.push_back(0);
            bytes.push_back(0);
            break;
        }
        default:
            return win::ERROR_SUCCESS;
    }
    return win::RegSetValueEx(key, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// ForceRemove and Delete first delete the existing tree, where a missing key is not an error.
// Delete stops there; ForceRemove recreates the key.
LONG RegisterKey(win::HKEY parent, const ScriptKey& key) {
    if (key.mode == ScriptKey::Mode::kDelete || key.mode == ScriptKey::Mode::kForceRemove) {
        LONG removed = win::RegDeleteTree(parent, key.name);
        if (removed != win::ERROR_SUCCESS && removed != win::ERROR_FILE_NOT_FOUND) return removed;
        if (key.mode == ScriptKey::Mode::kDelete) return win::ERROR_SUCCESS;
    }
    win::RegKey created;
    LONG result = created.Create(parent, key.name);
    // Steps go in order: default value, then named values, then children. Once one fails, the rest
    // are skipped and that error is returned.
    if (result == win::ERROR_SUCCESS && key.value.type != 0)
        result = SetValue(created.get(), "", key.value);
    for (const auto& [name, value] : key.values) {
        if (result == win::ERROR_SUCCESS) result = SetValue(created.get(), name, value);
    }
    for (const ScriptKey& child : key.children) {
        if (result == win::ERROR_SUCCESS) result = RegisterKey(created.get(), child);
    }
    return result;
}

// Children go first, so a key's sub-key count reflects what is left after its own script entries
// are gone. Errors from deleting named values are ignored. A key that cannot be opened counts as
// already gone.
LONG UnregisterKey(win::HKEY parent, const ScriptKey& key) {
    if (key.mode == ScriptKey::Mode::kDelete) return win::ERROR_SUCCESS;
    if (key.mode == ScriptKey::Mode::kForceRemove) {
        LONG removed = win::RegDeleteTree(parent, key.name);
        return removed == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : removed;
    }
    win::RegKey opened;
    if (opened.Open(parent, key.name, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
        return win::ERROR_SUCCESS;
    for (const ScriptKey& child : key.children) {
        LONG result = UnregisterKey(opened.get(), child);
        if (result != win::ERROR_SUCCESS) return result;
    }
    for (const auto& entry : key.values)
        win::RegDeleteValue(opened.get(), entry.first);
    // A key without a name is its parent itself, which its own mode keeps or removes.
    if (key.mode == ScriptKey::Mode::kNoRemove || key.name.empty()) return win::ERROR_SUCCESS;
    DWORD subKeys = 0;
    win::RegQueryInfoKey(opened.get(), &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr);
    opened.reset();
    // A key that still has sub-keys holds something another server put there.
    return subKeys == 0 ? win::RegDeleteTree(parent, key.name) : win::ERROR_SUCCESS;
}

}  // namespace

// A parse failure gives E_INVALIDARG before any registry change. A registry failure returns its
// Win32 code as an HRESULT, and keys already applied stay changed.
HRESULT RunRegistrationScript(std::string_view script, const Replacements& replacements,
                              bool registering) {
    std::vector<ScriptRoot> roots;
    if (!Parser(script, replacements).Parse(&roots)) return E_INVALIDARG;
    for (const ScriptRoot& root : roots) {
        for (const ScriptKey& key : root.keys) {
            LONG result = registering ? RegisterKey(root.hive, key) : UnregisterKey(root.hive, key);
            if (result != win::ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
        }
    }
    return S_OK;
}

namespace {

// Prints major and minor in hex. For example, major 1 and minor 10 give "1.a".
std::string Version(const TypeLibDescription& library) {
    char text[32];
    std::snprintf(text, sizeof text, "%x.%x", library.major, library.minor);
    return text;
}

// `text` as a script string: quoted, with quotes and percent signs doubled.
std::string Quoted(std::string_view value) {
    // Each search restarts two characters on, past the inserted copy and the original, so a
    // doubled character is not doubled again. This way text with quotes or percent signs survives
    // Next and Replace unchanged.
    std::string text(value);
    for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
        text.insert(at, 1, '\'');
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 2))
        text.insert(at, 1, '%');
    return "'" + text + "'";
}

// The script that describes a type library's keys.
std::string TypeLibScript(const TypeLibDescription& library) {
    auto quote = [](const std::string& text) { return Quoted(text); };
    std::string libid = win::GuidToString(library.libid);
    // Keeps the path up to and including its last '/'. With no '/', find_last_of gives npos, npos
    // + 1 is 0, and the folder is empty.
    std::string folder = library.path.substr(0, library.path.find_last_of('/') + 1);
    // TypeLib and Interface are NoRemove, so unregistering removes only this library's version key
    // and its interface keys, which are ForceRemove.
    std::string script = "HKCR\n{\n NoRemove TypeLib\n {\n  " + libid + "\n  {\n   ForceRemove " +
                         Version(library) + " = s " + quote(library.helpString) +
                         "\n   {\n    0 { win64 = s " + quote(library.path) +
                         " }\n    FLAGS = s '0'\n    HELPDIR = s " + quote(folder) +
                         "\n   }\n  }\n }\n NoRemove Interface\n {\n";
    for (const auto& [iid, name] : library.interfaces) {
        script += "  ForceRemove " + win::GuidToString(iid) + " = s " + quote(name) +
                  "\n  {\n   ProxyStubClsid32 = s '{00020424-0000-0000-C000-000000000046}'\n   "
                  "TypeLib = s '" +
                  libid + "'\n   {\n    val Version = s '" + Version(library) + "'\n   }\n  }\n";
    }
    return script + " }\n}\n";
}

}  // namespace

HRESULT RegisterLocalServer(std::string_view progId, REFCLSID clsid, std::string_view description,
                            std::string_view program, bool registering) {
    // The description and the quoted program path go through Quoted, so their quotes and percent
    // signs pass through the parser as literal text; the ProgID and CLSID are inserted as they
    // are.
    const std::string name(progId), id = win::GuidToString(clsid), text = Quoted(description);
    const std::string script = "HKCR\n{\n " + name + " = s " + text + "\n {\n  CLSID = s '" + id +
                               "'\n }\n NoRemove CLSID\n {\n  ForceRemove " + id + " = s " + text +
                               "\n  {\n   ProgID = s '" + name + "'\n   LocalServer32 = s " +
                               Quoted("\"" + std::string(program) + "\"") + "\n  }\n }\n}\n";
    return RunRegistrationScript(script, {}, registering);
}

// Registering and unregistering use the same script; the key modes decide what unregistering
// removes.
HRESULT RegisterTypeLibKeys(const TypeLibDescription& library) {
    return RunRegistrationScript(TypeLibScript(library), {}, true);
}

HRESULT UnregisterTypeLibKeys(const TypeLibDescription& library) {
    return RunRegistrationScript(TypeLibScript(library), {}, false);
}

}  // namespace com
