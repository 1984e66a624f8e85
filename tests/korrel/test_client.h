// A client of the library for the tests: answers DatabasePath and ProductCode from its
// fields and records the callbacks it gets (name and the item's ID), on whatever thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korrel/dispatch_tables.h"

namespace korrel_test {

using namespace korrel3;
using com::BSTR;
using com::HRESULT;
using com::VARIANT_BOOL;

class TestClient final : public com::ComObject<TestClient, Dual<IKorrelExt>> {
  public:
    TestClient(std::string databasePath, std::string productCode = "TestProduct")
        : databasePath_(std::move(databasePath)), productCode_(std::move(productCode)) {}

    HRESULT onItemResend(IItem* item, BSTR jobId, VARIANT_BOOL* ignore) override {
        if (onResend) onResend(item, jobId, ignore);
        return Record("onItemResend");
    }
    HRESULT onFolderReceived(IFolder*, BSTR tag) override {
        RecordTag(tag);
        return Record("onFolderReceived");
    }
    HRESULT onItemAdded(IItem* item, VARIANT_BOOL* ignore) override {
        return Reported("onItemAdded", item, ignore);
    }
    HRESULT onItemChanged(IItem* item, VARIANT_BOOL* ignore) override {
        return Reported("onItemChanged", item, ignore);
    }
    HRESULT onItemDeleted(IItem* item, VARIANT_BOOL* ignore) override {
        return Reported("onItemDeleted", item, ignore);
    }
    HRESULT onItemReceived(IItem* item, BSTR tag, VARIANT_BOOL* ignore) override {
        RecordTag(tag);
        HRESULT hr = Record("onItemReceived");
        return onReceived ? onReceived(item, ignore) : hr;
    }
    HRESULT onPostprocess(BSTR, BSTR) override {
        HRESULT hr = Record("onPostprocess");
        if (onPost) onPost();
        return hr;
    }
    HRESULT get_DatabasePath(BSTR* result) override {
        *result = com::Bstr(databasePath_).Detach();
        return Record("DatabasePath");
    }
    HRESULT get_ProductCode(BSTR* result) override {
        *result = com::Bstr(productCode_).Detach();
        return Record("ProductCode");
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The threads the calls ran on, in the same order.
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    // What the client does inside onItemAdded, onItemChanged and onItemDeleted (set before
    // the first notification).
    std::function<void(IItem*, VARIANT_BOOL*)> onReport;
    // What the client does inside onItemReceived, and what it answers (set before the first
    // receive).
    std::function<HRESULT(IItem*, VARIANT_BOOL*)> onReceived;
    // Runs inside onPostprocess, after the call is recorded.
    std::function<void()> onPost;
    // The tags the receive callbacks were given, in order.
    std::vector<std::string> tags() const {
        std::lock_guard lock(mutex_);
        return tags_;
    }
    // What the client does inside onItemResend (set before the first resend).
    std::function<void(IItem*, BSTR, VARIANT_BOOL*)> onResend;

  private:
    HRESULT Reported(const char* name, IItem* item, VARIANT_BOOL* ignore) {
        if (onReport) onReport(item, ignore);
        return Record(name);
    }
    void RecordTag(BSTR tag) {
        std::lock_guard lock(mutex_);
        tags_.push_back(com::Utf16ToUtf8(com::BstrView(tag)));
    }
    HRESULT Record(const char* name) {
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
        threads_.push_back(std::this_thread::get_id());
        return com::S_OK;
    }

    const std::string databasePath_;
    const std::string productCode_;
    mutable std::mutex mutex_;  // guards calls_, threads_ and tags_
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
    std::vector<std::string> tags_;
};

}  // namespace korrel_test
