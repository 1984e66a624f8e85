/*
 * Runs a user's first start once per installation. The prefix is found from the running program's
 * folder; then, under a named mutex shared by all processes, the two in-process servers and desk
 * are registered, a default profile is made when the user has none, and the prefix is written to
 * HKCU as the marker that the work is done. The steps run in that order and stop at the first
 * failure, whose reason goes into the caller's error text. Because the marker is written last, a
 * failed run is repeated at the next start.
 */
#include "first_start.h"

#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "com/activation.h"
#include "com/apartment.h"
#include "core/registration.h"
#include "mapi/mapi.h"
#include "mapi/session.h"
#include "win/kernel.h"
#include "win/registry.h"
#include "win/root.h"

namespace setup {
namespace {

// One process at a time prepares the user (desk and Plenara may start together at login).
constexpr char kSetupMutex[] = "VelmoraFirstStart";
// A minute's wait for another process's first start; after that PrepareUser gives up with kFailed.
constexpr win::DWORD kSetupWaitMs = 60000;

// Where the programs lie below the prefix (the installation's folders, set by the build).
const std::filesystem::path kProgramFolders[] = {SETUP_BIN_DIR, SETUP_PLENARA_DIR};

std::string HexCode(long code) {
    char text[16];
    // Masks to 32 bits so a negative code held in a 64-bit long prints as eight digits:
    // -2147467259 gives 0x80004005.
    std::snprintf(text, sizeof text, "0x%08lX", code & 0xFFFFFFFFL);
    return text;
}

// The prefix when `folder` ends in `relative` (compared folder by folder).
std::optional<std::filesystem::path> PrefixOf(const std::filesystem::path& folder,
                                              const std::filesystem::path& relative) {
    // The relative path is compared from its last part backwards: folder /p/lib/plenara with
    // relative lib/plenara matches plenara, then lib, and leaves /p; folder /p/bin with relative
    // lib/plenara gives nothing.
    std::vector<std::filesystem::path> tail(relative.begin(), relative.end());
    std::filesystem::path prefix = folder;
    for (auto part = tail.rbegin(); part != tail.rend(); ++part) {
        if (prefix.filename() != *part) return std::nullopt;
        prefix = prefix.parent_path();
    }
    return prefix;
}

std::string StoredInstallation() {
    win::RegKey key;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    if (key.Open(win::HKEY_CURRENT_USER, kSetupKey) != win::ERROR_SUCCESS ||
        key.QueryValue(kInstallationValue, &type, &data) != win::ERROR_SUCCESS ||
        type != win::REG_SZ)
        return "";
    std::string text(data.begin(), data.end());
    // Trailing NULs of the REG_SZ data are cut so the text compares equal to the prefix string;
    // data made only of NULs gives npos + 1 = 0 and an empty text.
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

bool StoreInstallation(const std::string& prefix, std::string* error) {
    win::RegKey key;
    win::LONG rc = key.Create(win::HKEY_CURRENT_USER, kSetupKey);
    std::vector<win::BYTE> bytes = win::RegStringBytes(prefix);
    // The value is written only when the key could be created; the error text names whichever of
    // the two codes failed.
    if (rc == win::ERROR_SUCCESS)
        rc = win::RegSetValueEx(key.get(), kInstallationValue, win::REG_SZ, bytes.data(),
                                static_cast<win::DWORD>(bytes.size()));
    if (rc != win::ERROR_SUCCESS)
        *error = "the registry refused the setup value (" + std::to_string(rc) + ")";
    return rc == win::ERROR_SUCCESS;
}

// DllRegisterServer of an in-process server, as regsvr32 calls it.
bool RegisterServer(const std::filesystem::path& library, std::string* error) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, and the library is
    // closed again right after its registration function returns.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = library.string() + " does not load: " + (reason ? reason : "?");
        return false;
    }
    auto function = reinterpret_cast<com::DllRegisterServerFn>(dlsym(handle, "DllRegisterServer"));
    // A library without the export counts as E_FAIL and so fails the whole preparation.
    com::HRESULT hr = function ? function() : com::E_FAIL;
    dlclose(handle);
    if (com::FAILED(hr))
        *error = "DllRegisterServer of " + library.string() + " failed (" + HexCode(hr) + ")";
    return com::SUCCEEDED(hr);
}

bool RegisterDesk(const Installation& installation, std::string* error) {
    win::LONG rc = desk::RegisterDesk(installation.desk.string(), desk::RegisteredMajorVersion());
    if (rc != win::ERROR_SUCCESS)
        *error = "desk's registration was refused by the registry (" + std::to_string(rc) + ")";
    return rc == win::ERROR_SUCCESS;
}

// A user without any profile gets "Outlook" with a personal store; any profile is left alone.
bool EnsureProfile(std::string* error) {
    std::vector<std::string> profiles;
    mapi::HRESULT hr = mapi::ListProfiles(&profiles);
    // A failed listing skips every later step, and its code is reported with an empty store path.
    if (mapi::SUCCEEDED(hr) && !profiles.empty()) return true;
    std::string path;
    if (mapi::SUCCEEDED(hr)) hr = mapi::CreateProfile(kProfileName);  // the first is the default
    if (mapi::SUCCEEDED(hr)) {
        path = (win::RootFolder("stores") / kPersonalStoreFile).string();
        std::error_code ignored;
        // A store file left by an earlier profile is taken as it is.
        if (!std::filesystem::exists(path, ignored))
            hr = mapi::CreateStore(path, u"Personal Folders", 0);
    }
    if (mapi::SUCCEEDED(hr))
        hr = mapi::AddProfileStore(kProfileName, {path, kPersonalStoreName, 0});
    if (mapi::FAILED(hr))
        *error = "the profile \"" + std::string(kProfileName) + "\" with its store " + path +
                 " could not be made (" + HexCode(hr) + ")";
    return mapi::SUCCEEDED(hr);
}

// Holds the named mutex from a successful wait to the end of the scope.
class MutexLock {
  public:
    MutexLock() : mutex_(win::CreateMutex(win::FALSE, kSetupMutex)) {
        if (!mutex_) return;
        win::DWORD wait = win::WaitForSingleObject(mutex_.get(), kSetupWaitMs);
        // An abandoned mutex, whose holder ended without releasing it, is taken over as owned; a
        // timeout or a failed CreateMutex leaves owned_ false.
        owned_ = wait == win::WAIT_OBJECT_0 || wait == win::WAIT_ABANDONED_0;
    }
    ~MutexLock() {
        if (owned_) win::ReleaseMutex(mutex_.get());
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    bool owned() const { return owned_; }

  private:
    win::UniqueHandle mutex_;
    bool owned_ = false;
};

// COM for the servers' registration, balanced on every path.
class ComScope {
  public:
    ComScope() : hr_(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        // Only a successful CoInitializeEx is balanced, including S_FALSE when COM was already
        // initialised on this thread.
        if (com::SUCCEEDED(hr_)) com::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    com::HRESULT result() const { return hr_; }

  private:
    com::HRESULT hr_;
};

}  // namespace

std::optional<Installation> FindInstallation(const std::filesystem::path& programFolder) {
    std::error_code error;
    // weakly_canonical resolves symbolic links and dot parts in the part of the path that exists,
    // so a program started through a link still finds its tree.
    std::filesystem::path folder = std::filesystem::weakly_canonical(programFolder, error);
    if (error) return std::nullopt;
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    // The first program folder that the path ends in decides the prefix; the files are looked for
    // below that prefix only.
    for (const std::filesystem::path& relative : kProgramFolders) {
        std::optional<std::filesystem::path> prefix = PrefixOf(folder, relative);
        if (!prefix) continue;
        Installation installation{*prefix, *prefix / SETUP_BIN_DIR / "desk",
                                  *prefix / SETUP_KORREL_DIR / "libkorrel.so",
                                  *prefix / SETUP_PLENARA_DIR / "libredemption.so"};
        for (const auto& file : {installation.desk, installation.korrel, installation.redemption})
            if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
        return installation;
    }
    return std::nullopt;
}

Outcome PrepareUser(const Installation& installation, std::string* error) {
    MutexLock lock;
    if (!lock.owned()) {
        *error = "another program's first start does not end";
        return Outcome::kFailed;
    }
    const std::string prefix = installation.prefix.string();
    // Read only once the mutex is held, so a process that waited finds the marker the other one
    // wrote. A marker naming another prefix, after the tree has moved, runs every step again.
    if (StoredInstallation() == prefix) return Outcome::kDoneBefore;
    ComScope com;
    if (com::FAILED(com.result())) {
        *error = "COM does not start (" + HexCode(com.result()) + ")";
        return Outcome::kFailed;
    }
    // The && chain stops at the first failure and keeps that step's message.
    bool done = RegisterServer(installation.korrel, error) &&
                RegisterServer(installation.redemption, error) &&
                RegisterDesk(installation, error) && EnsureProfile(error) &&
                StoreInstallation(prefix, error);
    return done ? Outcome::kDone : Outcome::kFailed;
}

void FirstStartOfInstalledProgram() {
    std::error_code error;
    // The running binary's path comes from /proc/self/exe; when it cannot be read, nothing is
    // done.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    std::optional<Installation> installation = FindInstallation(program.parent_path());
    if (!installation) return;
    std::string reason;
    // An exception from PrepareUser is reported like a failure, and the program's own start-up
    // goes on.
    try {
        if (PrepareUser(*installation, &reason) == Outcome::kFailed)
            std::fprintf(stderr, "The first start for this user failed: %s\n", reason.c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "The first start for this user failed: %s\n", failure.what());
    }
}

}  // namespace setup
