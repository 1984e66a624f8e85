// A fresh platform root for a whole benchmark run (profiles and stores live in it), removed
// at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace bench {

// `prefix` names the temporary folder ("store-bench" gives /tmp/store-bench-XXXXXX).
inline const std::filesystem::path& BenchRoot(const char* prefix) {
    namespace fs = std::filesystem;
    struct Root {
        explicit Root(const char* name) {
            std::string pattern =
                (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
            path = mkdtemp(pattern.data());
            setenv("STANDIN_ROOT", path.c_str(), 1);
        }
        ~Root() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        fs::path path;
    };
    static const Root root(prefix);
    return root.path;
}

}  // namespace bench
