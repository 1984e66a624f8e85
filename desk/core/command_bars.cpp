/*
 * Implements the command-bar tree. A CommandBar owns its top-level CommandBarControls, each
 * control keeps pointers to its bar and its parent collection, and a popup owns a nested
 * collection of its own. Collections own their controls through unique_ptr, so removing or
 * clearing a control destroys it and everything under it. Structural changes and most setters end
 * in CommandBar::Changed, which runs the bar's onChanged callback; setTag and setAction do not.
 * FindControl and Dump walk the tree depth-first.
 */
#include "command_bars.h"

#include <algorithm>

namespace desk {

CommandBarControl::CommandBarControl(CommandBar* bar, CommandBarControls* parent,
                                     ControlType type, int id, QString parameter, bool temporary)
    : bar_(bar), parent_(parent), type_(type), id_(id), parameter_(std::move(parameter)),
      temporary_(temporary) {
    // Only popups get a nested collection; controls() stays null for buttons, which is how callers
    // tell the two apart.
    if (type == ControlType::kPopup)
        controls_.reset(new CommandBarControls(bar));
}

// Forwarding to the bar lets a change anywhere in the tree reach the bar's single callback.
void CommandBarControl::Changed() { bar_->Changed(); }

void CommandBarControl::setCaption(const QString& caption) {
    caption_ = caption;
    Changed();
}
void CommandBarControl::setTag(const QString& tag) { tag_ = tag; }
void CommandBarControl::setEnabled(bool enabled) {
    enabled_ = enabled;
    Changed();
}
void CommandBarControl::setVisible(bool visible) {
    visible_ = visible;
    Changed();
}
void CommandBarControl::setBeginGroup(bool beginGroup) {
    beginGroup_ = beginGroup;
    Changed();
}
void CommandBarControl::setShortcut(const QString& shortcut) {
    shortcut_ = shortcut;
    Changed();
}

void CommandBarControl::Click() {
    // A popup or a disabled control ignores the click entirely, and no handler runs.
    if (!enabled_ || type_ != ControlType::kButton) return;
    bool cancelDefault = false;
    // A handler may delete controls, this one too: run on copies and touch nothing after.
    std::vector<ClickHandler> handlers = handlers_;
    std::function<void()> action = action_;
    // Every handler runs even after one has cancelled, and they share one flag, so a cancel by any
    // of them stops the action.
    for (ClickHandler& handler : handlers) handler(*this, cancelDefault);
    if (!cancelDefault && action) action();
}

// The parent's unique_ptr destroys this control and its subtree, so the caller must not use the
// control afterwards.
void CommandBarControl::Delete() { parent_->Remove(this); }

CommandBarControl* CommandBarControls::Item(int index) const {
    // Indices are 1-based; 0, a negative index, or one past Count gives nullptr.
    if (index < 1 || index > Count()) return nullptr;
    return items_[static_cast<size_t>(index - 1)].get();
}

CommandBarControl& CommandBarControls::Add(ControlType type, int id, const QString& parameter,
                                           int before, bool temporary) {
    std::unique_ptr<CommandBarControl> control(
        new CommandBarControl(bar_, this, type, id, parameter, temporary));
    // For example, before=2 in a collection of 3 inserts at vector index 1, making the new control
    // Item(2), while 0 or 4 appends.
    auto at = before >= 1 && before <= Count() ? items_.begin() + (before - 1) : items_.end();
    CommandBarControl& added = **items_.insert(at, std::move(control));
    bar_->Changed();
    return added;
}

CommandBarControl& CommandBarControls::AddPopup(const QString& caption, int id) {
    CommandBarControl& popup = Add(ControlType::kPopup, id);
    // The flag is set directly through friendship because there is no setter for it. It marks the
    // control as part of desk's own menus.
    popup.builtIn_ = true;
    popup.setCaption(caption);
    return popup;
}

CommandBarControl& CommandBarControls::AddButton(const QString& caption, int id,
                                                 std::function<void()> action,
                                                 const QString& shortcut) {
    CommandBarControl& button = Add(ControlType::kButton, id);
    button.builtIn_ = true;
    button.setCaption(caption);
    button.setAction(std::move(action));
    // An empty shortcut leaves the shortcut unset and skips one Changed call.
    if (!shortcut.isEmpty()) button.setShortcut(shortcut);
    return button;
}

void CommandBarControls::Clear() {
    items_.clear();
    bar_->Changed();
}

void CommandBarControls::Remove(CommandBarControl* control) {
    // Controls are matched by pointer. A pointer that is not in this collection removes nothing
    // but still reports a change.
    std::erase_if(items_, [&](const auto& item) { return item.get() == control; });
    bar_->Changed();
}

// The collection only stores the pointer to this bar during construction.
CommandBar::CommandBar(QString name) : name_(std::move(name)), controls_(this) {}

void CommandBar::Changed() const {
    // When no callback is set, a change does nothing.
    if (onChanged_) onChanged_();
}

CommandBarControl* CommandBar::FindControl(int type, int id, const QString& tag,
                                           bool visibleOnly, bool recursive) const {
    std::function<CommandBarControl*(const CommandBarControls&)> search =
        [&](const CommandBarControls& level) -> CommandBarControl* {
        for (int i = 1; i <= level.Count(); ++i) {
            CommandBarControl* c = level.Item(i);
            if (visibleOnly && !c->visible()) continue;
            // The criteria are combined, with 0 and an empty tag matching anything. A matching
            // popup is returned before its children are searched, and when visibleOnly is set a
            // hidden control's subtree is skipped as well.
            bool matches = (type == 0 || static_cast<int>(c->type()) == type) &&
                           (id == 0 || c->id() == id) && (tag.isEmpty() || c->tag() == tag);
            if (matches) return c;
            if (recursive && c->controls())
                if (CommandBarControl* found = search(*c->controls())) return found;
        }
        return nullptr;
    };
    return search(controls_);
}

QString CommandBar::Dump() const {
    QString text;
    std::function<void(const CommandBarControls&, int)> dump = [&](const CommandBarControls& level,
                                                                   int depth) {
        for (int i = 1; i <= level.Count(); ++i) {
            const CommandBarControl* c = level.Item(i);
            // Each level indents two spaces, and a beginGroup control is preceded by a "-" line at
            // its own indent. For example, a grouped button inside a top-level popup gives "  -"
            // and then "  Caption".
            if (c->beginGroup()) text += QString(depth * 2, u' ') + QStringLiteral("-\n");
            text += QString(depth * 2, u' ') + c->caption();
            if (!c->enabled()) text += QStringLiteral(" (disabled)");
            if (!c->visible()) text += QStringLiteral(" (hidden)");
            text += u'\n';
            if (c->controls()) dump(*c->controls(), depth + 1);
        }
    };
    dump(controls_, 0);
    return text;
}

}  // namespace desk
