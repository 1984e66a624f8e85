// The maker's helper library as the host binds it: the initialisation record and the
// exported functions of libLibVelmora.so. The host loads the library by name at run time
// (a missing library leaves every call without effect), so it never links it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The host's module handle, stored by the first call and passed back with every call.
using VelmoraModule = const void*;

using VelmoraProcedure = void (*)();
using VelmoraTextFunction = const char* (*)();

// The initialisation record: 68 bytes carrying their own length. Texts are the host's and
// stay valid until the library is unloaded.
#pragma pack(push, 4)
struct VelmoraInitRecord {
    std::uint32_t cbSize = 68;
    std::uint32_t flags = 0;
    const char* productName = nullptr;
    VelmoraProcedure showWizard = nullptr;  // makes the host's window top-most, shows its wizard
    const char* productVersion = nullptr;
    const char* helpFolder = nullptr;  // where help topics are looked up
    std::uint32_t reserved1[2] = {};
    VelmoraTextFunction addinPath = nullptr;  // the add-in path as text
    std::uint32_t reserved2[3] = {};
};
#pragma pack(pop)

static_assert(sizeof(VelmoraInitRecord) == 68);
static_assert(offsetof(VelmoraInitRecord, showWizard) == 16);
static_assert(offsetof(VelmoraInitRecord, addinPath) == 48);

// The exported functions, by the names the host looks up.
using LibVelmoraInitExFn = long (*)(VelmoraModule module, const VelmoraInitRecord* record);
using LibVelmoraInitCompleteFn = long (*)(VelmoraModule module);
using LibVelmoraLogMsgFn = long (*)(VelmoraModule module, const char* text, long line,
                                    const char* source, long level, long category);
using LibVelmoraShowAboutFn = long (*)(VelmoraModule module);
using LibVelmoraShowContextHelpFn = long (*)(VelmoraModule module, const char* helpFile);
using LibVelmoraReportProblemFn = long (*)(VelmoraModule module);

}  // extern "C"
