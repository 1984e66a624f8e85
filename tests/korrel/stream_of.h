// A stream in memory holding `bytes`, positioned at its start: what a test hands to the
// readers of property blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/storage.h"

namespace korrel_test {

inline com::ComPtr<com::IStream> StreamOf(const std::string& bytes) {
    com::ComPtr<com::IStream> stream;
    EXPECT_EQ(storage::CreateStreamOnHGlobal(nullptr, com::TRUE, stream.Put()), com::S_OK);
    com::ULONG written = 0;
    stream->Write(bytes.data(), static_cast<com::ULONG>(bytes.size()), &written);
    stream->Seek(0, com::STREAM_SEEK_SET, nullptr);
    return stream;
}

}  // namespace korrel_test
