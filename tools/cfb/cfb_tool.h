// The parts of the cfb tool: unpacking (unpack.cpp), packing (pack.cpp) and what they share.
// Messages go to standard error as "cfb: THING: what happened (code)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/objidl.h"

namespace cfbtool {

using namespace com;

inline constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;
inline constexpr DWORD kElementRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
inline constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;

// Prints "cfb: THING: WHAT" and returns 1 (the failure exit code).
int Complain(const std::string& thing, const std::string& what);
// What a storage failure means, in words, with its code: "the file is damaged (0x80030109)".
std::string Explain(HRESULT hr);
// A name as it is shown: UTF-8, with control characters written as \xNN.
std::string Shown(std::u16string_view name);

struct Element {
    std::u16string name;
    bool storage;
    std::uint64_t size;
    CLSID clsid;
};
HRESULT Elements(IStorage* storage, std::vector<Element>* out);

// Why `name` cannot be one file name inside a folder ("" when it can).
std::string UnsafeName(std::u16string_view name);
// The elements below `root` that cannot be unpacked, as "PATH: why" lines.
void FindUnpackProblems(IStorage* root, std::vector<std::string>* problems);
// `cfb extract`: unpacks `root` (read from `file`) into `folder`; the exit code.
int Extract(IStorage* root, const std::string& file, const std::string& folder);
// `cfb create`: packs `folder` into `file`, which is replaced only when all went well.
int Create(const std::string& file, const std::string& folder);

}  // namespace cfbtool
