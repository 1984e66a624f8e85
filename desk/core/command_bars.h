// The command bars of an explorer as data: bars of controls, popups holding further
// controls, buttons with a built-in action. Widgets draw them (the "Menu Bar" as the window's
// menu bar) and redraw them when a bar reports a change; the same objects are what an
// automation client will find, add, change, delete and click.
//
// Owned and used by desk's user-interface thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace desk {

// Office's control types for the ones desk has.
enum class ControlType { kButton = 1, kPopup = 10 };

class CommandBar;
class CommandBarControls;

class CommandBarControl {
  public:
    // Handlers run before the built-in action; one that sets `cancelDefault` stops it.
    using ClickHandler = std::function<void(CommandBarControl&, bool& cancelDefault)>;

    ControlType type() const { return type_; }
    int id() const { return id_; }  // 1 for controls that add-ins add without an id
    const QString& caption() const { return caption_; }
    void setCaption(const QString& caption);
    const QString& tag() const { return tag_; }
    void setTag(const QString& tag);
    const QString& parameter() const { return parameter_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool visible() const { return visible_; }
    void setVisible(bool visible);
    bool beginGroup() const { return beginGroup_; }  // a separator before it
    void setBeginGroup(bool beginGroup);
    bool temporary() const { return temporary_; }
    // Part of desk's own menus (made by AddPopup/AddButton), not added by an add-in.
    bool builtIn() const { return builtIn_; }
    const QString& shortcut() const { return shortcut_; }  // "Ctrl+N"; built-in controls only

    // A popup's controls; nullptr for a button.
    CommandBarControls* controls() { return controls_.get(); }
    const CommandBarControls* controls() const { return controls_.get(); }

    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setShortcut(const QString& shortcut);
    void AddClickHandler(ClickHandler handler) { handlers_.push_back(std::move(handler)); }
    // What a click on the control does: the handlers, then the built-in action unless a
    // handler cancelled it. Disabled controls do nothing.
    void Click();
    // Removes the control from its parent; it is destroyed.
    void Delete();

  private:
    friend class CommandBarControls;
    CommandBarControl(CommandBar* bar, CommandBarControls* parent, ControlType type, int id,
                      QString parameter, bool temporary);
    void Changed();

    CommandBar* bar_;
    CommandBarControls* parent_;
    ControlType type_;
    int id_;
    QString caption_, tag_, parameter_, shortcut_;
    bool enabled_ = true, visible_ = true, beginGroup_ = false, temporary_ = false, builtIn_ = false;
    std::unique_ptr<CommandBarControls> controls_;
    std::function<void()> action_;
    std::vector<ClickHandler> handlers_;
};

class CommandBarControls {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    // 1-based, as the object model counts; nullptr past the end.
    CommandBarControl* Item(int index) const;
    // Removes every control.
    void Clear();
    // A new control before the 1-based position `before` (0: at the end).
    CommandBarControl& Add(ControlType type, int id = 1, const QString& parameter = {},
                           int before = 0, bool temporary = false);
    // The built-in menus' controls (marked built-in).
    CommandBarControl& AddPopup(const QString& caption, int id);
    CommandBarControl& AddButton(const QString& caption, int id, std::function<void()> action,
                                 const QString& shortcut = {});

  private:
    friend class CommandBarControl;
    friend class CommandBar;
    CommandBarControls(CommandBar* bar) : bar_(bar) {}
    void Remove(CommandBarControl* control);
    CommandBar* bar_;
    std::vector<std::unique_ptr<CommandBarControl>> items_;
};

class CommandBar {
  public:
    explicit CommandBar(QString name);
    const QString& name() const { return name_; }
    CommandBarControls& Controls() { return controls_; }
    const CommandBarControls& Controls() const { return controls_; }
    // The first control matching the given criteria (type 0, id 0 and an empty tag match
    // any); `visibleOnly` skips hidden ones, `recursive` looks into popups.
    CommandBarControl* FindControl(int type, int id, const QString& tag, bool visibleOnly,
                                   bool recursive) const;
    // Called after every change of the bar or its controls (the widgets redraw).
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
    void Changed() const;
    // The bar as indented text, one control a line: for tests and diagnostics.
    QString Dump() const;

  private:
    QString name_;
    CommandBarControls controls_;
    std::function<void()> onChanged_;
};

}  // namespace desk
