/*
 * Implements lookups in the registry tree and converts a whole tree to and from the hive byte
 * layout described in hive.h. SerializeHive has Writer emit the root key record recursively into a
 * payload, then puts a header with the payload's length and hash in front of it. ParseHive checks
 * the header, length and hash, then lets Reader rebuild the tree. Reader rejects records past the
 * depth and name limits, duplicate value or subkey names, and trailing bytes. Value names are
 * matched case-insensitively by a linear scan, and subkeys through the map keyed by Fold.
 */
#include "hive.h"

#include <cstring>

#include "text.h"
#include "win/registry.h"
#include "win/time.h"

namespace win::detail {

namespace {

constexpr char kMagic[8] = {'R', 'E', 'G', 'H', 'I', 'V', 'E', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;

// The 64-bit FNV-1a hash named in the header, computed over every payload byte and stored as its
// checksum.
std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

class Writer {
  public:
    // Integers are copied in host byte order; the format relies on that order being little-endian,
    // as the note on Raw says.
    void U32(std::uint32_t v) { Raw(&v, sizeof v); }
    void U64(std::uint64_t v) { Raw(&v, sizeof v); }
    void Bytes(const void* data, size_t size) {
        // A u32 length prefix and then the raw bytes, the String shape of the format; value data
        // uses the same shape.
        U32(static_cast<std::uint32_t>(size));
        Raw(data, size);
    }
    void Key(const RegNode& node) {
        Bytes(node.name.data(), node.name.size());
        U64(node.lastWrite);
        U32(static_cast<std::uint32_t>(node.values.size()));
        for (const RegValue& value : node.values) {
            Bytes(value.name.data(), value.name.size());
            U32(value.type);
            Bytes(value.data.data(), value.data.size());
        }
        U32(static_cast<std::uint32_t>(node.subkeys.size()));
        // Subkeys come out in the map's folded-name order and values in vector order, so equal
        // trees serialise to equal bytes.
        for (const auto& entry : node.subkeys)
            Key(*entry.second);
    }
    std::string& out() { return out_; }

  private:
    // The format is little-endian, as is every machine this runs on.
    void Raw(const void* data, size_t size) {
        // Skips empty blocks, whose data() may be a null pointer for an empty vector.
        if (size > 0) out_.append(static_cast<const char*>(data), size);
    }
    std::string out_;
};

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool Key(RegNode* node, size_t depth) {
        // Caps recursion, so records nested too deeply fail as ERROR_BADDB instead of growing the
        // stack without bound.
        if (depth > kMaxKeyDepth) return false;
        std::uint32_t valueCount = 0, subkeyCount = 0;
        if (!String(&node->name, kMaxKeyNameLength) || !U64(&node->lastWrite) || !U32(&valueCount))
            return false;
        for (std::uint32_t i = 0; i < valueCount; ++i) {
            RegValue value;
            std::string data;
            // Value data is limited only by the bytes remaining; String still rejects a length
            // that runs past the end.
            if (!String(&value.name, kMaxValueNameLength) || !U32(&value.type) ||
                !String(&data, in_.size()))
                return false;
            // Two values whose names differ only in case count as duplicates and make the file
            // invalid.
            if (node->FindValue(value.name) != nullptr) return false;
            value.data.assign(data.begin(), data.end());
            node->values.push_back(std::move(value));
        }
        if (!U32(&subkeyCount)) return false;
        for (std::uint32_t i = 0; i < subkeyCount; ++i) {
            auto child = std::make_unique<RegNode>();
            // Child keys must have a name; a nameless child rejects the whole file.
            if (!Key(child.get(), depth + 1) || child->name.empty()) return false;
            // A second child with the same folded name makes emplace fail, and that rejects the
            // file.
            if (!node->subkeys.emplace(Fold(child->name), std::move(child)).second) return false;
        }
        return true;
    }
    bool AtEnd() const { return in_.empty(); }

  private:
    bool Raw(void* out, size_t size) {
        if (in_.size() < size) return false;
        std::memcpy(out, in_.data(), size);
        in_.remove_prefix(size);
        return true;
    }
    bool U32(std::uint32_t* v) { return Raw(v, sizeof *v); }
    bool U64(std::uint64_t* v) { return Raw(v, sizeof *v); }
    bool String(std::string* s, size_t maxLength) {
        std::uint32_t length = 0;
        if (!U32(&length) || length > maxLength || length > in_.size()) return false;
        s->assign(in_.substr(0, length));
        in_.remove_prefix(length);
        return true;
    }
    std::string_view in_;
};

}  // namespace

RegValue* RegNode::FindValue(std::string_view valueName) {
    for (RegValue& value : values) {
        if (EqualsNoCase(value.name, valueName)) return &value;
    }
    return nullptr;
}

const RegValue* RegNode::FindValue(std::string_view valueName) const {
    // Shares the lookup with the non-const overload; the const_cast only lets the same loop run,
    // and nothing is modified.
    return const_cast<RegNode*>(this)->FindValue(valueName);
}

RegNode* RegNode::FindSubkey(std::string_view keyName) const {
    auto it = subkeys.find(Fold(keyName));
    return it == subkeys.end() ? nullptr : it->second.get();
}

void RegNode::Touch() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    lastWrite = FileTimeToUInt64(now);
}

std::string SerializeHive(const RegNode& root) {
    Writer payload;
    payload.Key(root);
    Writer file;
    file.out().append(kMagic, sizeof kMagic);
    file.U32(kVersion);
    file.U32(0);
    file.U64(payload.out().size());
    file.U64(Fnv1a(payload.out()));
    file.out() += payload.out();
    return std::move(file.out());
}

LONG ParseHive(std::string_view bytes, RegNode* root) {
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return ERROR_BADDB;
    std::uint32_t version = 0;
    std::uint64_t length = 0, checksum = 0;
    // The header fields sit at the fixed offsets 8, 16 and 24; the reserved u32 at 12 is not
    // checked.
    std::memcpy(&version, bytes.data() + 8, 4);
    std::memcpy(&length, bytes.data() + 16, 8);
    std::memcpy(&checksum, bytes.data() + 24, 8);
    std::string_view payload = bytes.substr(kHeaderSize);
    // The length must match exactly, so a cut-short or extended file fails before any parsing.
    if (version != kVersion || length != payload.size() || Fnv1a(payload) != checksum)
        return ERROR_BADDB;
    Reader reader(payload);
    RegNode parsed;
    // Parses into a local tree, so *root keeps its old content on any failure.
    if (!reader.Key(&parsed, 0) || !reader.AtEnd()) return ERROR_BADDB;
    *root = std::move(parsed);
    return ERROR_SUCCESS;
}

}  // namespace win::detail
