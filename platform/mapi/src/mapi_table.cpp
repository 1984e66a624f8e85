#include <mutex>

#include "objects.h"

namespace mapi {

namespace {

// A table over a snapshot of rows. Calls may come from any thread; `mutex_` guards the view.
class Table final : public ComObject<Table, IMAPITable> {
  public:
    explicit Table(TableView view) : view_(std::move(view)) {}

    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR** error) override {
        if (error) *error = nullptr;
        return S_OK;
    }
    HRESULT Advise(ULONG, IMAPIAdviseSink*, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetStatus(ULONG* status, ULONG* type) override {
        if (status) *status = 0;  // TBLSTAT_COMPLETE
        if (type) *type = 1;      // TBLTYPE_SNAPSHOT
        return S_OK;
    }
    HRESULT SetColumns(SPropTagArray* columns, ULONG) override {
        return Locked([&] { return view_.SetColumns(columns); });
    }
    HRESULT QueryColumns(ULONG, SPropTagArray** columns) override {
        return Locked([&] { return view_.QueryColumns(columns); });
    }
    HRESULT GetRowCount(ULONG, ULONG* count) override {
        if (count == nullptr) return MAPI_E_INVALID_PARAMETER;
        return Locked([&] {
            *count = view_.RowCount();
            return S_OK;
        });
    }
    HRESULT SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override {
        return Locked([&] { return view_.SeekRow(origin, rows, sought); });
    }
    HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) override {
        if (denominator == 0) return MAPI_E_INVALID_PARAMETER;
        return Locked([&] {
            auto row = static_cast<LONG>(std::uint64_t{view_.RowCount()} * numerator / denominator);
            return view_.SeekRow(BOOKMARK_BEGINNING, row, nullptr);
        });
    }
    HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override {
        return Locked([&] { return view_.QueryPosition(row, numerator, denominator); });
    }
    HRESULT FindRow(SRestriction*, BOOKMARK, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Restrict(SRestriction* restriction, ULONG) override {
        return Locked([&] { return view_.Restrict(restriction); });
    }
    HRESULT CreateBookmark(BOOKMARK* position) override {
        return Locked([&] { return view_.CreateBookmark(position); });
    }
    HRESULT FreeBookmark(BOOKMARK position) override {
        return Locked([&] { return view_.FreeBookmark(position); });
    }
    HRESULT SortTable(SSortOrderSet*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT QuerySortOrder(SSortOrderSet**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows) override {
        return Locked([&] { return view_.QueryRows(count, flags, rows); });
    }
    HRESULT Abort() override { return S_OK; }
    HRESULT ExpandRow(ULONG, BYTE*, ULONG, ULONG, SRowSet**, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT CollapseRow(ULONG, BYTE*, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT WaitForCompletion(ULONG, ULONG, ULONG* status) override {
        if (status) *status = 0;
        return S_OK;
    }
    HRESULT GetCollapseState(ULONG, ULONG, BYTE*, ULONG*, BYTE**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT SetCollapseState(ULONG, ULONG, BYTE*, BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }

  private:
    template <class F>
    HRESULT Locked(F body) {
        std::lock_guard lock(mutex_);
        return body();
    }

    std::mutex mutex_;
    TableView view_;
};

}  // namespace

HRESULT MakeTable(TableView view, IMAPITable** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    *object = MakeObject<Table>(std::move(view)).Detach();
    return S_OK;
}

}  // namespace mapi
