/*
 * Saves and restores the controls that add-ins added to a command bar, as a JSON object keyed by
 * the bar's name. SaveLevel walks the bar's tree and writes each non-temporary added control with
 * its 1-based position and its settings. A built-in control is written only as a {"builtIn": id,
 * "controls": [...]} wrapper, and only when something added lies beneath it. On restore, Valid
 * checks the whole parsed tree before RestoreLevel adds anything, so a rejected document changes
 * nothing.
 */
#include "command_bar_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "win/paths.h"

namespace desk {

namespace {

constexpr qint64 kMaxFileSize = 1 << 20;
constexpr int kMaxDepth = 8;
constexpr qsizetype kMaxControlsPerLevel = 500;
constexpr qsizetype kMaxTextLength = 1024;

// The level's entries; empty when nothing below it is worth keeping.
QJsonArray SaveLevel(const CommandBarControls& level) {
    QJsonArray entries;
    // The saved position is the control's 1-based index in its level, counting built-in and
    // temporary controls too. It lands at the same place on restore when the controls before it
    // are rebuilt in the same order.
    for (int i = 1; i <= level.Count(); ++i) {
        const CommandBarControl* c = level.Item(i);
        // A temporary control is skipped together with everything beneath it.
        if (c->temporary()) continue;
        QJsonArray children = c->controls() ? SaveLevel(*c->controls()) : QJsonArray();
        // A built-in control's own settings are not saved; it is recorded only so that the added
        // controls inside it can be found again.
        if (c->builtIn()) {
            if (!children.isEmpty()) entries.append(QJsonObject{{"builtIn", c->id()}, {"controls", children}});
            continue;
        }
        QJsonObject entry{{"position", i},
                          {"type", static_cast<int>(c->type())},
                          {"id", c->id()},
                          {"caption", c->caption()},
                          {"tag", c->tag()},
                          {"parameter", c->parameter()},
                          {"enabled", c->enabled()},
                          {"visible", c->visible()},
                          {"beginGroup", c->beginGroup()}};
        if (!children.isEmpty()) entry.insert("controls", children);
        entries.append(entry);
    }
    return entries;
}

// A missing or non-string value gives an empty string; the rest is cut to 1024 characters.
QString BoundedText(const QJsonObject& entry, const char* key) {
    return entry.value(QLatin1String(key)).toString().left(kMaxTextLength);
}

// The top level is depth 0, so levels 0 to 8 are accepted, each with at most 500 entries. An added
// entry must have type 1 or 10; a missing type reads as 0 and is rejected. Built-in wrappers are
// not type-checked.
bool Valid(const QJsonArray& level, int depth) {
    if (depth > kMaxDepth || level.size() > kMaxControlsPerLevel) return false;
    for (const QJsonValue& value : level) {
        if (!value.isObject()) return false;
        QJsonObject entry = value.toObject();
        if (!entry.contains("builtIn")) {
            int type = entry.value("type").toInt();
            if (type != static_cast<int>(ControlType::kButton) && type != static_cast<int>(ControlType::kPopup))
                return false;
        }
        if (entry.contains("controls") && !Valid(entry.value("controls").toArray(), depth + 1)) return false;
    }
    return true;
}

void RestoreLevel(const QJsonArray& level, CommandBarControls& controls) {
    for (const QJsonValue& value : level) {
        QJsonObject entry = value.toObject();
        // A missing "controls" key gives an empty array, so the recursion below adds nothing.
        QJsonArray children = entry.value("controls").toArray();
        if (entry.contains("builtIn")) {
            int id = entry.value("builtIn").toInt();
            // The wrapper is matched by id against the built-in popups of this level. When none
            // matches, its saved children are dropped.
            for (int i = 1; i <= controls.Count(); ++i) {
                CommandBarControl* c = controls.Item(i);
                if (c->builtIn() && c->id() == id && c->controls()) {
                    RestoreLevel(children, *c->controls());
                    break;
                }
            }
            continue;
        }
        auto type = static_cast<ControlType>(entry.value("type").toInt());
        int position = entry.value("position").toInt();
        // A position outside 1..Count, including a missing one read as 0, appends. For example,
        // position 3 in a level of 5 inserts before the third control, while position 8 appends.
        if (position < 1 || position > controls.Count()) position = 0;  // at the end
        // The id defaults to 1, the id that add-ins' controls get when they have none. The control
        // is added as non-temporary, so it is saved again next time.
        CommandBarControl& c = controls.Add(type, entry.value("id").toInt(1), BoundedText(entry, "parameter"),
                                            position, false);
        c.setCaption(BoundedText(entry, "caption"));
        c.setTag(BoundedText(entry, "tag"));
        c.setEnabled(entry.value("enabled").toBool(true));
        c.setVisible(entry.value("visible").toBool(true));
        c.setBeginGroup(entry.value("beginGroup").toBool(false));
        // A saved button has no nested collection, so any children recorded under it are ignored.
        if (c.controls()) RestoreLevel(children, *c.controls());
    }
}

}  // namespace

QByteArray SaveAddedControls(const CommandBar& bar) {
    QJsonObject document{{bar.name(), SaveLevel(bar.Controls())}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

bool RestoreAddedControls(const QByteArray& document, CommandBar* bar) {
    // The size is checked before parsing, so an oversized document is never parsed.
    if (document.size() > kMaxFileSize) return false;
    QJsonParseError error{};
    QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) return false;
    QJsonValue level = parsed.object().value(bar->name());
    // A document without an entry for this bar restores nothing and counts as success.
    if (level.isUndefined()) return true;  // nothing kept for this bar
    if (!level.isArray() || !Valid(level.toArray(), 0)) return false;
    RestoreLevel(level.toArray(), bar->Controls());
    return true;
}

QString CommandBarFile() {
    return QString::fromStdString(win::GetSpecialFolder(win::CSIDL_APPDATA)) +
           QStringLiteral("/Microsoft/Outlook/outcmd.dat");
}

QByteArray ReadCommandBarFile() {
    QFile file(CommandBarFile());
    // A missing or unreadable file, or one over 1 MiB, gives an empty array.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize) return {};
    return file.read(kMaxFileSize);
}

bool WriteCommandBarFile(const QByteArray& document) {
    QString path = CommandBarFile();
    // The folder is created first, because the save file can only be opened in an existing
    // directory.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    // Only commit replaces the old file. A failed open or a short write returns false before
    // commit, and QSaveFile then discards its temporary copy, so the previous file stays as it
    // was.
    return file.open(QIODevice::WriteOnly) && file.write(document) == document.size() && file.commit();
}

}  // namespace desk
