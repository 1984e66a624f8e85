/*
 * A main window that shows one folder at a time: a date navigator and folder tree on the left, a
 * titled header over either a calendar pane or a sortable item list on the right. Its menus live
 * in a command-bar model (menuBar_) that is drawn into the Qt menu bar and redrawn whenever the
 * model changes; controls added by add-ins are restored from a file at construction and written
 * back on destruction. ShowFolder starts a folder watch whose changes are posted back to this
 * thread tagged with a generation number, so changes of a folder no longer shown are dropped.
 * ReadContents loads rows_, ExpandAppointments turns them into occurrences around the shown range
 * in appointments_, which the calendar pane draws, and ApplyChanges updates both incrementally.
 * Opening and new items go through DeskApp so one editor serves each stored item; deletes, labels,
 * import and export go to the session.
 */
#include "explorer_window.h"

#include <algorithm>

#include <QAbstractButton>
#include <QActionGroup>
#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSet>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextCharFormat>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "appointment_editor.h"
#include "core/calendar_files.h"
#include "core/command_bar_store.h"
#include "core/labels.h"
#include "core/occurrences.h"
#include "core/registration.h"
#include "desk_app.h"
#include "folder_icons.h"
#include "options_dialog.h"

namespace desk {

namespace {

// Ids of the built-in controls (what FindControl looks for); add-ins' controls have 1.
enum MenuId {
    // The New Appointment and New All Day ids appear in both the File and Actions menus, so two
    // controls share each of them.
    kFileMenu = 30002, kEditMenu = 30003, kViewMenu = 30004, kGoMenu = 30025,
    kToolsMenu = 30007, kActionsMenu = 30131, kHelpMenu = 30010,
    kNewAppointment = 1106, kNewAllDay = 1107, kNewWindow = 1108, kCloseWindow = 106, kExit = 752,
    kOpen = 23, kDelete = 478, kDayView = 5556, kWorkWeekView = 5557, kWeekView = 5558,
    kMonthView = 5559, kRefresh = 459, kToday = 5560, kGoToDate = 5561, kGoCalendar = 1957,
    kGoInbox = 1956, kGoDeleted = 1958, kOptions = 522, kLabelMenu = 5570, kAbout = 927,
    kImportCalendar = 2577, kExportCalendar = 2578,
};

constexpr int kRoleEntryId = Qt::UserRole;
// Qt::UserRole + 2 is a third role, the sort key that ListItem compares.
constexpr int kRoleUnread = Qt::UserRole + 1;

// The list's items sort by their data, so dates and sizes sort as such.
class ListItem : public QTreeWidgetItem {
  public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Compares by the sort key when both rows carry one, so Received compares as date-times and
    // Size as byte counts; otherwise by locale-aware text. By text "2 KB" would sort before "900
    // B"; by key 900 sorts before 2048.
    bool operator<(const QTreeWidgetItem& other) const override {
        int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        QVariant a = data(column, Qt::UserRole + 2), b = other.data(column, Qt::UserRole + 2);
        if (a.isValid() && b.isValid()) return QVariant::compare(a, b) == QPartialOrdering::Less;
        return text(column).localeAwareCompare(other.text(column)) < 0;
    }
};

// A column of two widgets without margins; the second takes the room left.
QWidget* Column(int spacing, QWidget* top, QWidget* rest) {
    // The widget has no parent; the caller places it into a layout or splitter.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(top);
    layout->addWidget(rest, 1);
    return column;
}

// Sizes below 1024 show in bytes, larger ones in kilobytes rounded up: 1024 gives (1024 + 1023) /
// 1024 = 1 KB, 1025 gives 2 KB, 0 gives "0 B".
QString SizeText(qint64 bytes) {
    return bytes < 1024 ? QStringLiteral("%1 B").arg(bytes)
                        : QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
}

}  // namespace

ExplorerWindow::ExplorerWindow(DeskApp& app) : app_(app) {
    // Closing deletes the window, which turns DeskApp's QPointer to it null.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1180, 760);

    navigator_ = new QCalendarWidget;
    navigator_->setFirstDayOfWeek(Qt::Monday);
    navigator_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    navigator_->setHorizontalHeaderFormat(QCalendarWidget::SingleLetterDayNames);
    navigator_->setGridVisible(false);
    // Saturday and Sunday take Monday's format, so weekends look like any other day.
    QTextCharFormat weekend = navigator_->weekdayTextFormat(Qt::Monday);
    navigator_->setWeekdayTextFormat(Qt::Saturday, weekend);
    navigator_->setWeekdayTextFormat(Qt::Sunday, weekend);
    connect(navigator_, &QCalendarWidget::clicked, this, &ExplorerWindow::GoToDate);
    // Paging to another month re-marks its busy days.
    connect(navigator_, &QCalendarWidget::currentPageChanged, this, [this] { UpdateNavigator(); });

    folders_ = new QTreeWidget;
    folders_->setHeaderHidden(true);
    folders_->setRootIsDecorated(true);
    folders_->setIconSize(QSize(16, 16));
    // Store rows carry no entry identifier and are ignored, as is the folder already shown;
    // handling both clicked and activated lets the keyboard choose too.
    auto folderChosen = [this](QTreeWidgetItem* item) {
        QByteArray id = item->data(0, kRoleEntryId).toByteArray();
        if (!id.isEmpty() && id != folder_.entryId) ShowFolderById(id);
    };
    connect(folders_, &QTreeWidget::itemClicked, this, folderChosen);
    connect(folders_, &QTreeWidget::itemActivated, this, folderChosen);
    QWidget* navigation = Column(4, navigator_, folders_);

    folderTitle_ = new QLabel;
    rangeTitle_ = new QLabel;
    for (QLabel* title : {folderTitle_, rangeTitle_}) {
        QFont f = title->font();
        f.setPointSizeF(f.pointSizeF() * 1.45);
        f.setBold(true);
        title->setFont(f);
        // White text stands on the blue gradient of the header below.
        title->setStyleSheet(QStringLiteral("color:white;"));
    }
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("folderHeader"));
    header->setStyleSheet(QStringLiteral(
        "#folderHeader { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
        " stop:0 #6F93CC, stop:1 #3F67A8); }"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 5, 10, 5);
    headerLayout->addWidget(folderTitle_);
    headerLayout->addStretch();
    headerLayout->addWidget(rangeTitle_);

    calendar_ = new CalendarPane;
    // The pane holds a pointer to this window's appointments_; ExpandAppointments and ApplyChanges
    // change that set and then have the pane refresh.
    calendar_->setAppointments(&appointments_);
    connect(calendar_, &CalendarPane::openRequested, this, &ExplorerWindow::OpenItem);
    connect(calendar_, &CalendarPane::newRequested, this, &ExplorerWindow::NewAppointment);
    connect(calendar_, &CalendarPane::deleteRequested, this, &ExplorerWindow::DeleteItem);
    connect(calendar_, &CalendarPane::contextMenuRequested, this,
            [this](const QPoint& at, const QByteArray& entryId) {
                QMenu menu;
                if (!entryId.isEmpty()) {
                    menu.addAction(tr("&Open"), this, [this, entryId] { OpenItem(entryId); });
                    QMenu* labels = menu.addMenu(tr("&Label"));
                    for (int label = 0; label < kLabelCount; ++label)
                        labels->addAction(LabelSwatch(label), LabelName(label), this,
                                          [this, label] { SetLabelOfSelection(label); });
                    menu.addAction(tr("&Delete"), this, [this, entryId] { DeleteItem(entryId); });
                } else {
                    menu.addAction(tr("New &Appointment"), this, [this] { NewAtSelection(); });
                    menu.addAction(tr("New All Day &Event"), this, [this] { NewAllDayAtSelection(); });
                }
                menu.exec(at);
            });
    connect(calendar_, &CalendarPane::viewChanged, this, &ExplorerWindow::SetView);
    // When the pane moves its own date, the expanded window may need widening, and the navigator
    // and header follow it.
    connect(calendar_, &CalendarPane::dateChanged, this, [this](QDate date) {
        ExpandIfOutside();
        navigator_->setSelectedDate(date);
        UpdateHeader();
    });

    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setSortingEnabled(true);
    list_->setUniformRowHeights(true);
    list_->setHeaderLabels({tr("Subject"), tr("From"), tr("Received"), tr("Size")});
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setStretchLastSection(false);
    list_->setColumnWidth(1, 200);
    list_->setColumnWidth(2, 170);
    list_->setStyleSheet(QStringLiteral("QTreeView::item { padding: 3px 2px; }"));
    list_->setColumnWidth(3, 80);
    // The list starts sorted by Received, newest first.
    list_->sortByColumn(2, Qt::DescendingOrder);
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        OpenItem(item->data(0, kRoleEntryId).toByteArray());
    });
    // eventFilter turns the Delete key on the list into DeleteItem.
    list_->installEventFilter(this);

    content_ = new QStackedWidget;
    // Index 0 is the calendar and index 1 the list; ShowContents switches between them by
    // showsCalendar.
    content_->addWidget(calendar_);
    content_->addWidget(list_);
    QWidget* right = Column(0, header, content_);

    auto* splitter = new QSplitter;
    splitter->addWidget(navigation);
    splitter->addWidget(right);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({240, 940});
    setCentralWidget(splitter);
    status_ = new QLabel;
    statusBar()->addWidget(status_);

    // The model must exist before saved controls can be restored onto it.
    BuildMenuModel();
    // What add-ins added for good in an earlier run shows again (a damaged file adds nothing).
    RestoreAddedControls(ReadCommandBarFile(), &menuBar_);
    // Drawn once by hand; the change callback is hooked only afterwards, so restoring controls
    // does not trigger extra redraws.
    DrawMenuBar();
    menuBar_.setOnChanged([this] { DrawMenuBar(); });
    BuildToolBar();
    ApplyOptions(ReadCalendarOptions());
    // No folder is shown yet, so no tree item becomes current here; DeskApp::NewExplorer calls
    // ShowFolder after construction.
    FillFolderTree();
    connect(&app_, &DeskApp::foldersChanged, this, &ExplorerWindow::FoldersChanged);
}

ExplorerWindow::~ExplorerWindow() {
    // Emitted first, while every member is still alive.
    emit closing();
    watch_.reset();  // waits for a delivery in progress; nothing is posted after
    // The last window to close leaves its menu bar's lasting controls for the next run.
    menuBar_.setOnChanged(nullptr);
    // Every closing explorer writes the file, so the one that closes last decides what the next
    // run restores.
    if (!WriteCommandBarFile(SaveAddedControls(menuBar_)))
        qWarning("desk: the menu customisations could not be kept in %s", qPrintable(CommandBarFile()));
}

// Fills menuBar_ with the built-in popups and buttons; runs at construction and again after Clear
// on folder switches that rebuild the bar. Each button's action captures this window.
void ExplorerWindow::BuildMenuModel() {
    CommandBarControls& bar = menuBar_.Controls();
    CommandBarControls& file = *bar.AddPopup(tr("&File"), kFileMenu).controls();
    file.AddButton(tr("&New Appointment"), kNewAppointment, [this] { NewAtSelection(); }, QStringLiteral("Ctrl+N"));
    file.AddButton(tr("New All Day &Event"), kNewAllDay, [this] { NewAllDayAtSelection(); });
    // The new window opens on the folder this one shows.
    file.AddButton(tr("New &Window"), kNewWindow, [this] { app_.NewExplorer(folder_.entryId); });
    file.AddButton(tr("&Import Calendar File..."), kImportCalendar, [this] {
            const QString path = QFileDialog::getOpenFileName(
                this, tr("Import Calendar File"), QString(), tr("Calendar files (*.ics);;All files (*)"));
            if (!path.isEmpty()) ImportCalendar(path);
        }).setBeginGroup(true);
    file.AddButton(tr("Export Calendar &File..."), kExportCalendar, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, tr("Export Calendar File"), folder_.name + QStringLiteral(".ics"),
            tr("Calendar files (*.ics)"));
        if (!path.isEmpty()) ExportCalendar(path);
    });
    file.AddButton(tr("&Close"), kCloseWindow, [this] { close(); }, QStringLiteral("Ctrl+W"))
        .setBeginGroup(true);
    file.AddButton(tr("E&xit"), kExit, [this] { app_.Exit(); });

    CommandBarControls& edit = *bar.AddPopup(tr("&Edit"), kEditMenu).controls();
    edit.AddButton(tr("&Open"), kOpen, [this] { OpenItem(SelectedItem()); }, QStringLiteral("Ctrl+O"));
    edit.AddButton(tr("&Delete"), kDelete, [this] { DeleteItem(SelectedItem()); },
                   QStringLiteral("Ctrl+D"));

    CommandBarControls& view = *bar.AddPopup(tr("&View"), kViewMenu).controls();
    view.AddButton(tr("&Day"), kDayView, [this] { SetView(CalendarView::kDay); },
                   QStringLiteral("Ctrl+Alt+1"));
    view.AddButton(tr("Wor&k Week"), kWorkWeekView, [this] { SetView(CalendarView::kWorkWeek); },
                   QStringLiteral("Ctrl+Alt+2"));
    view.AddButton(tr("&Week"), kWeekView, [this] { SetView(CalendarView::kWeek); },
                   QStringLiteral("Ctrl+Alt+3"));
    view.AddButton(tr("&Month"), kMonthView, [this] { SetView(CalendarView::kMonth); },
                   QStringLiteral("Ctrl+Alt+4"));
    view.AddButton(tr("&Refresh"), kRefresh, [this] {
        app_.RefreshFolders();  // every explorer fills its tree again
        // The tree refresh does not reread this window's items, so the folder's rows are read
        // again here.
        ReadContents();
    }, QStringLiteral("F5")).setBeginGroup(true);

    CommandBarControls& go = *bar.AddPopup(tr("&Go"), kGoMenu).controls();
    go.AddButton(tr("&Today"), kToday, [this] { GoToDate(QDate::currentDate()); });
    go.AddButton(tr("Go to &Date..."), kGoToDate, [this] { AskDate(); }, QStringLiteral("Ctrl+G"));
    go.AddButton(tr("&Calendar"), kGoCalendar, [this] {
        // Without a default calendar nothing happens.
        if (const FolderInfo* f = app_.session().DefaultCalendar()) ShowFolder(*f);
    }, QStringLiteral("Ctrl+2")).setBeginGroup(true);
    go.AddButton(tr("Deleted &Items"), kGoDeleted, [this] {
        // The deleted-items folder of the store the shown folder is in; ShowFolderById ignores an
        // identifier it cannot find.
        ShowFolderById(app_.session().stores()[folder_.store].deletedItemsId);
    });

    CommandBarControls& tools = *bar.AddPopup(tr("&Tools"), kToolsMenu).controls();
    tools.AddButton(tr("&Options..."), kOptions, [this] { AskOptions(); });

    CommandBarControls& actions = *bar.AddPopup(tr("&Actions"), kActionsMenu).controls();
    actions.AddButton(tr("New &Appointment"), kNewAppointment, [this] { NewAtSelection(); });
    actions.AddButton(tr("New All Day &Event"), kNewAllDay, [this] { NewAllDayAtSelection(); });
    CommandBarControl& labelMenu = actions.AddPopup(tr("&Label"), kLabelMenu);
    labelMenu.setBeginGroup(true);
    for (int label = 0; label < kLabelCount; ++label)
        labelMenu.controls()->AddButton(LabelName(label), kLabelMenu + 1 + label,
                                        [this, label] { SetLabelOfSelection(label); });

    CommandBarControls& help = *bar.AddPopup(tr("&Help"), kHelpMenu).controls();
    help.AddButton(tr("&About Desk"), kAbout, [this] {
        QMessageBox::about(this, tr("About Desk"),
                           tr("<b>Desk</b><br>The calendar client of the stand-in platform, "
                              "playing Outlook %1.")
                               .arg(QString::fromStdString(VersionText(app_.majorVersion()))));
    });
}

void ExplorerWindow::DrawMenuBar() {
    // A change made while drawing (through the model's change callback) returns here at once
    // instead of redrawing inside the current draw.
    if (drawingMenuBar_) return;
    drawingMenuBar_ = true;
    QMenuBar* bar = menuBar();
    // Old menus go later: a click handler may be what changed the bar.
    for (QAction* action : bar->actions())
        if (action->menu()) action->menu()->deleteLater();
    bar->clear();
    std::function<void(QMenu*, const CommandBarControls&)> fill = [&](QMenu* menu,
                                                                       const CommandBarControls& controls) {
        // Controls are numbered from 1 to Count. Hidden ones are skipped, and a group start adds a
        // separator unless it is the first entry.
        for (int i = 1; i <= controls.Count(); ++i) {
            CommandBarControl* control = controls.Item(i);
            if (!control->visible()) continue;
            if (control->beginGroup() && i > 1) menu->addSeparator();
            // A control with children becomes a submenu filled recursively; its own shortcut and
            // click are not used.
            if (control->controls()) {
                QMenu* sub = menu->addMenu(control->caption());
                sub->setEnabled(control->enabled());
                fill(sub, *control->controls());
                continue;
            }
            QAction* action = menu->addAction(control->caption());
            action->setEnabled(control->enabled());
            if (!control->shortcut().isEmpty()) action->setShortcut(QKeySequence(control->shortcut()));
            // For example, id kLabelMenu + 3 gives the swatch of label 2.
            if (control->id() >= kLabelMenu + 1 && control->id() <= kLabelMenu + kLabelCount)
                action->setIcon(LabelSwatch(control->id() - kLabelMenu - 1));
            // The action keeps a raw pointer to the control and forwards to its Click.
            connect(action, &QAction::triggered, this, [control] { control->Click(); });
        }
    };
    // Top-level popups become menus; a top-level button becomes a bar action with no shortcut or
    // enabled state.
    for (int i = 1; i <= menuBar_.Controls().Count(); ++i) {
        CommandBarControl* control = menuBar_.Controls().Item(i);
        if (!control->visible()) continue;
        if (control->controls()) {
            auto* menu = new QMenu(control->caption(), bar);
            menu->setEnabled(control->enabled());
            fill(menu, *control->controls());
            bar->addMenu(menu);
        } else {
            QAction* action = bar->addAction(control->caption());
            connect(action, &QAction::triggered, this, [control] { control->Click(); });
        }
    }
    drawingMenuBar_ = false;
}

// DrawMenuBar adds one title per visible top-level control in model order, so the popup's title
// sits at its index among visible controls: with File shown, Edit hidden and View shown, View is
// title 1. A popup not in the bar activates nothing.
void ExplorerWindow::OpenMenu(const CommandBarControl* popup) {
    const CommandBarControls& bar = menuBar_.Controls();
    QList<QAction*> titles = menuBar()->actions();  // one a visible control, in the bar's order
    for (int i = 1, shown = 0; i <= bar.Count(); ++i) {
        if (!bar.Item(i)->visible()) continue;
        if (bar.Item(i) == popup && shown < titles.size()) menuBar()->setActiveAction(titles[shown]);
        ++shown;
    }
}

void ExplorerWindow::BuildToolBar() {
    // ShowContents relies on "New" being the toolbar's first action; every later one is disabled
    // outside a calendar.
    QToolBar* toolbar = addToolBar(tr("Standard"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    toolbar->addAction(tr("New"), this, [this] { NewAtSelection(); });
    toolbar->addSeparator();
    toolbar->addAction(tr("Today"), this, [this] { GoToDate(QDate::currentDate()); });
    viewActions_ = new QActionGroup(this);
    struct ViewButton {
        QString text;
        CalendarView view;
    };
    for (const ViewButton& b : {ViewButton{tr("Day"), CalendarView::kDay},
                                ViewButton{tr("Work Week"), CalendarView::kWorkWeek},
                                ViewButton{tr("Week"), CalendarView::kWeek},
                                ViewButton{tr("Month"), CalendarView::kMonth}}) {
        // Each view button is checkable and carries its view as data; SetView checks the one whose
        // data matches.
        QAction* action = toolbar->addAction(b.text, this, [this, view = b.view] { SetView(view); });
        action->setCheckable(true);
        action->setData(static_cast<int>(b.view));
        action->setChecked(b.view == calendar_->view());
        viewActions_->addAction(action);
    }
    toolbar->addSeparator();
    toolbar->addAction(QStringLiteral("◀"), this, [this] {
        // StepDate moves by the length of the current view, backwards for -1.
        GoToDate(StepDate(calendar_->view(), calendar_->date(), -1));
    })->setToolTip(tr("Back"));
    toolbar->addAction(QStringLiteral("▶"), this, [this] {
        GoToDate(StepDate(calendar_->view(), calendar_->date(), 1));
    })->setToolTip(tr("Forward"));
}

void ExplorerWindow::FoldersChanged() {
    // The shown folder keeps its place in the tree under its new name, wherever it went; a
    // folder deleted while shown stays shown until another is chosen.
    if (const FolderInfo* shown = app_.session().FindFolder(folder_.entryId)) {
        // Only name and store are taken; the entry identifier stays the same.
        folder_.name = shown->name;
        folder_.store = shown->store;
        ShowTitle();
    }
    FillFolderTree();
}

void ExplorerWindow::FillFolderTree() {
    // Folders the user opened stay open when the tree is filled again.
    QSet<QByteArray> expanded;
    // Store rows have no identifier, so an empty one may enter the set; store rows are expanded
    // anyway at the end.
    for (QTreeWidgetItemIterator it(folders_); *it; ++it)
        if ((*it)->isExpanded()) expanded.insert((*it)->data(0, kRoleEntryId).toByteArray());
    folders_->clear();
    std::function<void(QTreeWidgetItem*, const std::vector<FolderInfo>&)> add =
        [&](QTreeWidgetItem* parent, const std::vector<FolderInfo>& level) {
            for (const FolderInfo& f : level) {
                auto* item = new QTreeWidgetItem(parent);
                item->setIcon(0, FolderIcon(f.kind));
                item->setData(0, kRoleEntryId, f.entryId);
                // Only mail folders show an unread count.
                ShowUnread(item, f.name, f.kind == FolderKind::kMail ? f.unreadCount : 0);
                if (f.entryId == folder_.entryId) folders_->setCurrentItem(item);
                add(item, f.children);
                // Set after the children are added, so the item has something to expand.
                item->setExpanded(expanded.contains(f.entryId));
            }
        };
    for (const StoreInfo& store : app_.session().stores()) {
        auto* item = new QTreeWidgetItem(folders_);
        item->setText(0, store.name);
        item->setIcon(0, StoreIcon());
        add(item, store.folders);
        item->setExpanded(true);
    }
}

// An unread count above zero shows as name and count in brackets and in bold, such as "Inbox (3)";
// zero shows the name alone in the normal font.
void ExplorerWindow::ShowUnread(QTreeWidgetItem* item, const QString& name, int unread) {
    item->setText(0, unread > 0 ? QStringLiteral("%1 (%2)").arg(name).arg(unread) : name);
    QFont f = folders_->font();
    f.setBold(unread > 0);
    item->setFont(0, f);
}

void ExplorerWindow::ShowFolderById(const QByteArray& entryId) {
    if (const FolderInfo* f = app_.session().FindFolder(entryId)) ShowFolder(*f);
}

void ExplorerWindow::ShowFolder(const FolderInfo& folder) {
    // False for the first folder a window shows, so the initial show does not rebuild a bar that
    // was just restored.
    bool switching = !folder_.entryId.isEmpty();
    folder_ = folder;
    // Children are not kept; the tree reads them from the session.
    folder_.children.clear();
    // Each show gets a new generation, and the old watch stops before the new one starts. Showing
    // folder A (generation 1) then B (generation 2), a change of A already posted carries 1 and is
    // dropped below.
    ++generation_;
    watch_.reset();
    quint64 generation = generation_;
    // The watch calls on the store's notification thread: hand the changes to this window's
    // thread; a change of a folder shown earlier is dropped there.
    HRESULT hr = FolderWatch::Start(
        app_.session(), folder_,
        [this, generation](std::vector<FolderChange> changes) {
            QMetaObject::invokeMethod(
                this, [this, generation, changes = std::move(changes)] {
                    if (generation == generation_) ApplyChanges(changes);
                },
                Qt::QueuedConnection);
        },
        &watch_);
    // The folder is still shown, only without live updates; View > Refresh reads it again.
    if (FAILED(hr)) statusBar()->showMessage(tr("The folder's changes cannot be followed."));
    // The shown folder becomes the tree's current item.
    for (QTreeWidgetItemIterator it(folders_); *it; ++it)
        if ((*it)->data(0, kRoleEntryId).toByteArray() == folder_.entryId)
            folders_->setCurrentItem(*it);
    ReadContents();
    if (showsCalendar()) calendar_->ScrollToDayStart();
    // Older Outlook may build its menu bar afresh here; add-ins repair theirs at FolderSwitch.
    if (switching && RebuildsMenuBarOnFolderSwitch(app_.majorVersion())) {
        // Added controls vanish with Clear.
        menuBar_.Controls().Clear();
        BuildMenuModel();
    }
    emit folderSwitched();
}

void ExplorerWindow::ReadContents() {
    // Cleared first; on a failed read whatever ReadRows left is still expanded and shown.
    rows_.clear();
    HRESULT hr = app_.session().ReadRows(folder_, &rows_);
    if (FAILED(hr))
        statusBar()->showMessage(tr("The folder could not be read (error 0x%1).")
                                     .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0')));
    ExpandAppointments();
    ShowContents();
}

void ExplorerWindow::ExpandAppointments() {
    std::vector<Appointment> items;
    // Outside a calendar appointments_ is emptied.
    if (showsCalendar()) {
        items.reserve(rows_.size());
        for (const ItemRow& row : rows_) items.push_back(row.appointment);
        // Five weeks either side: moving by a month or a week stays inside.
        const DayRange shown = calendar_->range();
        // Thirty-five days either side of the shown range: a seven-day view is expanded over 77
        // days. The query ends at local midnight after the last kept day, converted to UTC like
        // the start.
        expandedFirst_ = shown.first.addDays(-35);
        expandedLast_ = shown.last().addDays(35);
        items = ExpandAll(items, QDateTime(expandedFirst_, QTime(0, 0)).toUTC(),
                          QDateTime(expandedLast_.addDays(1), QTime(0, 0)).toUTC());
    }
    appointments_.Assign(std::move(items));
}

void ExplorerWindow::ExpandIfOutside() {
    const DayRange shown = calendar_->range();
    // Nothing is done while the shown days stay inside the expanded window, as after one step
    // forward from its middle.
    if (!showsCalendar() || (shown.first >= expandedFirst_ && shown.last() <= expandedLast_)) return;
    ExpandAppointments();
    calendar_->Refresh();
}

// Returns 1 for the occurrence, 0 for the series and -1 for cancel. It asks only when the
// calendar's selection is this item and a valid occurrence is selected; otherwise 0 treats the
// item as a whole. Escape or closing the box gives -1.
int ExplorerWindow::AskOccurrenceOrSeries(const QByteArray& entryId, const QString& occurrenceText,
                                          const QString& seriesText) {
    if (!showsCalendar() || calendar_->selection() != entryId || !calendar_->selectedOccurrence().isValid())
        return 0;
    QMessageBox question(QMessageBox::Question, windowTitle(),
                         tr("This is one occurrence of a recurring appointment."),
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    question.button(QMessageBox::Yes)->setText(occurrenceText);
    question.button(QMessageBox::No)->setText(seriesText);
    question.setDefaultButton(QMessageBox::Yes);
    switch (question.exec()) {
        case QMessageBox::Yes: return 1;
        case QMessageBox::No: return 0;
        default: return -1;
    }
}

void ExplorerWindow::ApplyChanges(const std::vector<FolderChange>& changes) {
    for (const FolderChange& change : changes) {
        // One reload rereads the whole folder and the other changes in the batch are ignored.
        if (change.kind == FolderChange::Kind::kReload) {
            ReadContents();
            return;
        }
    }
    // A series changes the occurrences it has in the list: lay them out again.
    auto isSeries = [this](const QByteArray& key) {
        return std::any_of(rows_.begin(), rows_.end(), [&](const ItemRow& r) {
            return r.appointment.instanceKey == key && !r.appointment.recurrence.isEmpty();
        });
    };
    bool series = false;
    // Tested before any row changes, so a deleted series' old row is still found; once one change
    // touches a series the rest are not checked.
    for (const FolderChange& change : changes)
        series = series || !change.row.appointment.recurrence.isEmpty() ||
                 isSeries(change.kind == FolderChange::Kind::kDeleted ? change.instanceKey
                                                                      : change.row.appointment.instanceKey);
    for (const FolderChange& change : changes) {
        QByteArray key = change.kind == FolderChange::Kind::kDeleted
                             ? change.instanceKey
                             : change.row.appointment.instanceKey;
        // Rows match by instance key: an update removes the old row and appends the new one at the
        // end, and an add removes nothing.
        std::erase_if(rows_, [&](const ItemRow& r) { return r.appointment.instanceKey == key; });
        if (change.kind == FolderChange::Kind::kDeleted) {
            appointments_.RemoveByInstanceKey(key);
        } else {
            rows_.push_back(change.row);
            // Single items are patched in place; a series causes one full re-expansion below, as
            // it yields many occurrences.
            if (showsCalendar() && !series) appointments_.Upsert(change.row.appointment);
        }
    }
    if (series) ExpandAppointments();
    ShowContents();
}

void ExplorerWindow::ShowTitle() {
    // The folder and the store it is in, as two mailboxes may both have a "Calendar".
    const auto& stores = app_.session().stores();
    // A store index outside the session's list leaves the store's name out of the title.
    QString title = folder_.store < stores.size()
                        ? tr("%1 - %2 - Desk").arg(folder_.name, stores[folder_.store].name)
                        : tr("%1 - Desk").arg(folder_.name);
    setWindowTitle(title);
    if (folder_.store < stores.size())
        calendar_->setOwner(stores[folder_.store].ownerName.isEmpty()
                                ? stores[folder_.store].name
                                : stores[folder_.store].ownerName);
    folderTitle_->setText(folder_.name);
}

void ExplorerWindow::ShowContents() {
    ShowTitle();
    if (showsCalendar()) {
        content_->setCurrentWidget(calendar_);
        calendar_->Refresh();
    } else {
        content_->setCurrentWidget(list_);
        // Sorting is off while filling, so rows are not re-sorted on each insert; re-enabling
        // sorts them once by the current column.
        list_->setSortingEnabled(false);
        list_->clear();
        QList<QTreeWidgetItem*> items;
        for (const ItemRow& row : rows_) {
            auto* item = new ListItem;
            QString subject = row.appointment.subject.isEmpty() ? tr("(No subject)")
                                                                : row.appointment.subject;
            item->setText(0, subject);
            item->setText(1, row.from);
            item->setText(2, row.received.toLocalTime().toString(QStringLiteral("ddd dd/MM/yyyy HH:mm")));
            // The text is formatted local time, while the sort key keeps the raw date-time.
            item->setData(2, Qt::UserRole + 2, row.received);
            item->setText(3, SizeText(row.size));
            item->setData(3, Qt::UserRole + 2, row.size);
            item->setData(0, kRoleEntryId, row.appointment.entryId);
            item->setData(0, kRoleUnread, row.unread);
            if (row.messageClass.startsWith(QStringLiteral("IPM.Appointment")))
                item->setIcon(0, FolderIcon(FolderKind::kCalendar));
            if (row.unread) {
                QFont bold = list_->font();
                bold.setBold(true);
                for (int c = 0; c < 4; ++c) item->setFont(c, bold);
            }
            items.push_back(item);
        }
        list_->addTopLevelItems(items);
        list_->setSortingEnabled(true);
        // The tree's unread count follows the shown mail folder.
        if (folder_.kind == FolderKind::kMail) {
            // The count from the rows just read replaces the tree's figure for the shown mail
            // folder.
            int unread = static_cast<int>(
                std::count_if(rows_.begin(), rows_.end(), [](const ItemRow& r) { return r.unread; }));
            for (QTreeWidgetItemIterator it(folders_); *it; ++it)
                if ((*it)->data(0, kRoleEntryId).toByteArray() == folder_.entryId)
                    ShowUnread(*it, folder_.name, unread);
        }
    }
    navigator_->setVisible(showsCalendar());
    // Every button but "New" is about dates.
    QList<QAction*> buttons = findChildren<QToolBar*>().value(0)->actions();
    for (qsizetype i = 1; i < buttons.size(); ++i) buttons[i]->setEnabled(showsCalendar());
    // %n picks the singular or plural form for the row count.
    status_->setText(tr("%n Item(s)", nullptr, itemCount()));
    UpdateHeader();
    UpdateNavigator();
    emit contentsChanged();
}

int ExplorerWindow::itemCount() const { return static_cast<int>(rows_.size()); }

void ExplorerWindow::UpdateHeader() {
    if (!showsCalendar()) {
        rangeTitle_->clear();
        return;
    }
    QLocale locale;
    DayRange r = calendar_->range();
    QString text;
    // Month view shows the month and year of the pane's date; one day shows the full date; a range
    // within one month shows the first day's number then the full last day, as "3 – 7" followed by
    // "7 Month yyyy"; a range across months names both months.
    if (calendar_->view() == CalendarView::kMonth)
        text = locale.toString(calendar_->date(), QStringLiteral("MMMM yyyy"));
    else if (r.days == 1)
        text = locale.toString(r.first, QStringLiteral("dddd d MMMM yyyy"));
    else if (r.first.month() == r.last().month())
        text = QStringLiteral("%1 – %2").arg(r.first.day()).arg(
            locale.toString(r.last(), QStringLiteral("d MMMM yyyy")));
    else
        text = QStringLiteral("%1 – %2").arg(locale.toString(r.first, QStringLiteral("d MMMM")),
                                             locale.toString(r.last(), QStringLiteral("d MMMM yyyy")));
    rangeTitle_->setText(text);
}

void ExplorerWindow::UpdateNavigator() {
    if (!showsCalendar()) return;
    // A null date clears the formats of every day before the page is marked again.
    navigator_->setDateTextFormat(QDate(), QTextCharFormat());
    QDate first(navigator_->yearShown(), navigator_->monthShown(), 1);
    // The month grid of the shown page, starting on the configured first day of the week, is laid
    // out so days with any appointment turn bold.
    DayRange shown = VisibleRange(CalendarView::kMonth, first, calendar_->options().firstDayOfWeek);
    auto cells = LayoutMonth(appointments_, shown);
    QTextCharFormat busy;
    busy.setFontWeight(QFont::Bold);
    for (int i = 0; i < shown.days; ++i)
        if (!cells[static_cast<size_t>(i)].empty())
            navigator_->setDateTextFormat(shown.first.addDays(i), busy);
    // The days the calendar shows, highlighted as Outlook does.
    DayRange r = calendar_->range();
    for (int i = 0; i < r.days; ++i) {
        // The existing format is read first, so a bold busy day keeps its weight under the range's
        // background.
        QTextCharFormat f = navigator_->dateTextFormat(r.first.addDays(i));
        f.setBackground(QColor(0xD6, 0xE3, 0xF6));
        navigator_->setDateTextFormat(r.first.addDays(i), f);
    }
}

void ExplorerWindow::AskOptions() {
    QString note =
        tr("Desk plays Outlook %1 (version %2). Run \"desk --register --outlook-version 12\" "
           "for Outlook 2007 behaviour, with categories.")
            .arg(app_.majorVersion() >= 12 ? QStringLiteral("2007") : QStringLiteral("2003"),
                 QString::fromStdString(VersionText(app_.majorVersion())));
    OptionsDialog dialog(calendar_->options(), note, this);
    if (dialog.exec() != QDialog::Accepted) return;
    CalendarOptions options = dialog.options();
    // Failing to write the options still applies them to the open windows for this run.
    if (win::LONG rc = WriteCalendarOptions(options); rc != win::ERROR_SUCCESS)
        statusBar()->showMessage(
            tr("The options could not be kept for the next start (error %1).").arg(rc), 5000);
    // Explorers lists the visible windows, this one among them.
    for (ExplorerWindow* explorer : app_.Explorers())
        explorer->ApplyOptions(options);
}

void ExplorerWindow::ApplyOptions(const CalendarOptions& options) {
    calendar_->setOptions(options);
    navigator_->setFirstDayOfWeek(options.firstDayOfWeek);
    UpdateHeader();
    UpdateNavigator();
}

void ExplorerWindow::SetView(CalendarView view) {
    calendar_->setView(view);
    ExpandIfOutside();  // a month shows more days than the window kept for a day
    for (QAction* action : viewActions_->actions())
        action->setChecked(action->data().toInt() == static_cast<int>(view));
    UpdateHeader();
    UpdateNavigator();
}

void ExplorerWindow::GoToDate(QDate date) {
    calendar_->setDate(date);
    navigator_->setSelectedDate(date);
    UpdateHeader();
    UpdateNavigator();
}

// Choosing a date by double click or Enter also accepts; the picker starts at the pane's date, and
// cancelling changes nothing.
void ExplorerWindow::AskDate() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Go To Date"));
    auto* picker = new QCalendarWidget;
    picker->setFirstDayOfWeek(calendar_->options().firstDayOfWeek);
    picker->setSelectedDate(calendar_->date());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(picker, &QCalendarWidget::activated, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(picker);
    layout->addWidget(buttons);
    if (dialog.exec() == QDialog::Accepted) GoToDate(picker->selectedDate());
}

QByteArray ExplorerWindow::SelectedItem() const {
    if (showsCalendar()) return calendar_->selection();
    QTreeWidgetItem* item = list_->currentItem();
    // Nothing selected gives an empty identifier.
    return item ? item->data(0, kRoleEntryId).toByteArray() : QByteArray();
}

AppointmentEditor* ExplorerWindow::OpenItem(const QByteArray& entryId) {
    if (entryId.isEmpty()) return nullptr;
    switch (AskOccurrenceOrSeries(entryId, tr("Open this &occurrence"), tr("Open the &series"))) {
        // An occurrence opens through NewEditor, a new editor each time, while the series path
        // goes through DeskApp::OpenEditor, one editor per stored item.
        case 1: return OpenOccurrence(entryId, calendar_->selectedOccurrence());
        case -1: return nullptr;
        default: break;
    }
    AppointmentEditor* editor = nullptr;
    HRESULT hr = app_.OpenEditor(folder_, entryId, &editor);
    // On failure the message stays for five seconds and the returned editor is null.
    if (FAILED(hr))
        statusBar()->showMessage(tr("The item could not be opened (error 0x%1).")
                                     .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0')), 5000);
    return editor;
}

AppointmentEditor* ExplorerWindow::NewAppointment(const QDateTime& start, const QDateTime& end,
                                                  bool allDay) {
    // Outside a calendar this window first switches to the default calendar; with none, nothing is
    // created.
    if (!showsCalendar()) {
        const FolderInfo* calendar = app_.session().DefaultCalendar();
        if (calendar == nullptr) return nullptr;
        ShowFolder(*calendar);
    }
    Appointment a;
    a.start = start.toUTC();
    a.end = end.toUTC();
    a.allDay = allDay;
    // All-day events start as free and timed ones as busy; only timed ones take the default
    // reminder, though the minutes are always copied.
    a.busyStatus = allDay ? BusyStatus::kFree : BusyStatus::kBusy;
    a.reminderSet = !allDay && calendar_->options().reminder;
    a.reminderMinutes = calendar_->options().reminderMinutes;
    AppointmentEditor* editor = app_.NewEditor(folder_, std::move(a));
    // Once saved, the new item becomes the calendar's selection.
    connect(editor, &AppointmentEditor::saved, calendar_, &CalendarPane::select);
    editor->subjectField()->setFocus();
    return editor;
}

void ExplorerWindow::NewAtSelection() {
    // A new appointment fills half an hour from the selected slot: a 9:00 slot gives 9:00 to 9:30.
    NewAppointment(calendar_->selectedSlot(), calendar_->selectedSlot().addSecs(30 * 60), false);
}

void ExplorerWindow::NewAllDayAtSelection() {
    // From local midnight of the pane's date to the next midnight.
    QDateTime day(calendar_->date(), QTime(0, 0));
    NewAppointment(day, day.addDays(1), true);
}

AppointmentEditor* ExplorerWindow::OpenOccurrence(const QByteArray& entryId, const QDateTime& originalStart) {
    Appointment series, occurrence;
    HRESULT hr = app_.session().ReadAppointment(folder_, entryId, &series);
    // OccurrenceAt looks up the occurrence by its original start; a failed read and a missing
    // occurrence give the same message.
    if (FAILED(hr) || !OccurrenceAt(series, originalStart, &occurrence)) {
        statusBar()->showMessage(tr("The occurrence could not be opened."), 5000);
        return nullptr;
    }
    return app_.NewEditor(folder_, std::move(occurrence));
}

void ExplorerWindow::DeleteItem(const QByteArray& entryId) {
    if (entryId.isEmpty()) return;
    HRESULT hr = com::S_OK;
    // 1 deletes the selected occurrence, 0 deletes the whole item, -1 (cancel) does nothing; this
    // window's rows are not changed here.
    switch (AskOccurrenceOrSeries(entryId, tr("Delete this &occurrence"), tr("Delete the &series"))) {
        case 1: hr = app_.session().DeleteOccurrence(folder_, entryId, calendar_->selectedOccurrence()); break;
        case 0: hr = app_.session().DeleteItem(folder_, entryId); break;
        default: return;
    }
    if (FAILED(hr))
        statusBar()->showMessage(tr("The item could not be deleted (error 0x%1).")
                                     .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0')), 5000);
}

bool ExplorerWindow::ImportCalendar(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        statusBar()->showMessage(tr("%1 cannot be read.").arg(path), 5000);
        return false;
    }
    int count = 0;
    QString why;
    // The whole file is read into memory and handed over with the shown folder.
    HRESULT hr = ImportCalendarFile(app_.session(), folder_, file.readAll(), &count, &why);
    if (FAILED(hr)) {
        statusBar()->showMessage(
            tr("%1 was not imported: %2").arg(path, why.isEmpty() ? tr("error 0x%1").arg(
                static_cast<quint32>(hr), 8, 16, QLatin1Char('0')) : why), 10000);
        return false;
    }
    statusBar()->showMessage(tr("%n appointment(s) imported from %1.", "", count).arg(path), 5000);
    return true;
}

bool ExplorerWindow::ExportCalendar(const QString& path) {
    QByteArray text;
    HRESULT hr = ExportCalendarFile(app_.session(), folder_, &text);
    QFile file(path);
    // If the export fails the file is never opened; a short write also counts as failure.
    if (FAILED(hr) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text) != text.size()) {
        statusBar()->showMessage(tr("The calendar could not be written to %1.").arg(path), 5000);
        return false;
    }
    return true;
}

bool ExplorerWindow::eventFilter(QObject* watched, QEvent* event) {
    // Delete on the list removes the selected item, and the key goes no further.
    if (watched == list_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        DeleteItem(SelectedItem());
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void ExplorerWindow::SetLabelOfSelection(int label) {
    QByteArray id = SelectedItem();
    Appointment a;
    // An empty selection or a failed read leaves the item unchanged; otherwise the stored item is
    // read, given the label and saved back.
    if (id.isEmpty() || FAILED(app_.session().ReadAppointment(folder_, id, &a))) return;
    a.label = label;
    app_.session().SaveAppointment(folder_, &a);
}

}  // namespace desk
