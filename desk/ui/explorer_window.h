// An explorer window: the menu bar (drawn from the "Menu Bar" command bar), the navigation
// pane with the date navigator and the folder tree of every store, and the content pane:
// the calendar for calendar folders, a sortable item list for the others. The shown folder
// follows its contents table, so changes by other processes appear by themselves.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "calendar_pane.h"
#include "core/command_bars.h"
#include "core/message_store.h"

class QActionGroup;
class QCalendarWidget;
class QLabel;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace desk {

class AppointmentEditor;
class DeskApp;

class ExplorerWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit ExplorerWindow(DeskApp& app);
    ~ExplorerWindow() override;

    void ShowFolder(const FolderInfo& folder);
    const FolderInfo& currentFolder() const { return folder_; }
    bool showsCalendar() const { return folder_.kind == FolderKind::kCalendar; }

    CommandBar& menuBarModel() { return menuBar_; }
    // Opens the menu of a popup of the menu bar, as a click on its title does.
    void OpenMenu(const CommandBarControl* popup);
    CalendarPane* calendar() const { return calendar_; }
    QTreeWidget* itemList() const { return list_; }
    QTreeWidget* folderTree() const { return folders_; }
    const AppointmentList& appointments() const { return appointments_; }
    int itemCount() const;

    void SetView(CalendarView view);
    // The options of Tools > Options, applied at once (every explorer gets them).
    void ApplyOptions(const CalendarOptions& options);
    void GoToDate(QDate date);
    // Opens the editor on a stored appointment, or on a new one. For an occurrence of a
    // series selected in the calendar it asks first: "Open this occurrence" or "Open the
    // series" (null when the question was cancelled).
    AppointmentEditor* OpenItem(const QByteArray& entryId);
    // The editor on one occurrence of series `entryId`: what it saves becomes an exception,
    // Delete removes the occurrence.
    AppointmentEditor* OpenOccurrence(const QByteArray& entryId, const QDateTime& originalStart);
    AppointmentEditor* NewAppointment(const QDateTime& start, const QDateTime& end, bool allDay);
    // Deletes an item; for an occurrence of a series selected in the calendar it asks
    // whether to delete the occurrence (a deleted instance) or the series.
    void DeleteItem(const QByteArray& entryId);
    // A new appointment at the selected half hour, or an all-day one on the selected day.
    void NewAtSelection();
    void NewAllDayAtSelection();
    // The item the user has selected in the calendar or the list; empty when none.
    QByteArray SelectedItem() const;
    // File > Import / Export Calendar File: the events of the calendar file at `path` saved
    // into the shown folder, or its appointments written there. False when it fails; the
    // status bar says why (a file with an event that does not read imports nothing).
    bool ImportCalendar(const QString& path);
    bool ExportCalendar(const QString& path);

  signals:
    // The folder's items changed (read again or by a notification).
    void contentsChanged();
    // Another folder is shown (by the user or through the object model).
    void folderSwitched();
    // The window is going: emitted first thing in its destructor, while its menu bar and
    // folder still answer (the explorer's Close event runs here, and handlers call back).
    void closing();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildMenuModel();
    void DrawMenuBar();
    void BuildToolBar();
    void FillFolderTree();
    // The folder trees were read again (a folder was made, renamed, moved or deleted).
    void FoldersChanged();
    void ShowTitle();
    void AskOptions();
    void ReadContents();
    // The calendar's appointments from the rows: series as their occurrences around the
    // days shown; again when the days shown leave that window.
    void ExpandAppointments();
    void ExpandIfOutside();
    // Asks whether the selected occurrence or its whole series is meant: 1 the occurrence,
    // 0 the series, -1 cancelled; 0 without a question when no occurrence is selected.
    int AskOccurrenceOrSeries(const QByteArray& entryId, const QString& occurrenceText,
                              const QString& seriesText);
    void ApplyChanges(const std::vector<FolderChange>& changes);
    void ShowContents();
    void UpdateHeader();
    void UpdateNavigator();
    void AskDate();
    void SetLabelOfSelection(int label);
    void ShowFolderById(const QByteArray& entryId);
    void ShowUnread(QTreeWidgetItem* item, const QString& name, int unread);

    DeskApp& app_;
    FolderInfo folder_;
    AppointmentList appointments_;
    std::vector<ItemRow> rows_;
    QDate expandedFirst_, expandedLast_;  // the days whose occurrences appointments_ holds
    std::unique_ptr<FolderWatch> watch_;
    quint64 generation_ = 0;  // counts folder switches; stale notifications are dropped
    CommandBar menuBar_{QStringLiteral("Menu Bar")};
    bool drawingMenuBar_ = false;

    QCalendarWidget* navigator_ = nullptr;
    QTreeWidget* folders_ = nullptr;
    QLabel* folderTitle_ = nullptr;
    QLabel* rangeTitle_ = nullptr;
    QStackedWidget* content_ = nullptr;
    CalendarPane* calendar_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QActionGroup* viewActions_ = nullptr;
};

}  // namespace desk
