/*
 * Checks that four threads writing and reading back through one shared registry key handle lose
 * nothing: each thread writes 25 DWORD values under its own names and reads each one back at once,
 * and after all threads join the key must hold exactly 100 values.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "temp_root.h"
#include "win/registry.h"

namespace {

using namespace win;

using RegistryThreadsTest = testing_support::RootTest;

TEST_F(RegistryThreadsTest, ThreadsSharingHandlesLoseNoWrite) {
    RegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Threads"), ERROR_SUCCESS);
    constexpr int kThreads = 4, kValues = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kValues; ++i) {
                // Values such as 2017 for thread 2, value 17 are distinct across threads, so a
                // read-back that picked up another thread's write would show.
                DWORD value = static_cast<DWORD>(t * 1000 + i);
                std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
                RegSetValueEx(key.get(), name, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
                DWORD type = 0, size = 4, read = 0;
                RegQueryValueEx(key.get(), name, &type, reinterpret_cast<BYTE*>(&read), &size);
                EXPECT_EQ(read, value);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, &values, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
}

}  // namespace
