/*
 * Finds which learn target a panel control stands for and shows the MIDI learn menu for it on a
 * right click. attachTo registers this object as a mouse listener on the panel and on each knob,
 * fader, combo box and button that maps to a target, and detach undoes that. mouseDown builds
 * either the menu of one target or, on the panel's own background, one submenu per host parameter,
 * and hands it to showMenu. The chosen item id comes back through choose or
 * chooseFromParameterMenu, which arm, disarm or forget the target on the processor's midiLearn. A
 * binding that matches an instrument-record field is taken as the instrument's, even when a group
 * field matches too.
 */
#include "CLearnMenu.h"

#include "CKSH.h"
#include "CPlayerGUI.h"

namespace
{
// Sliders and RFaders both count as dials. Any other component class gives None, which makes
// panelFieldOf give up.
kse::PanelKind panelKindOf (const juce::Component& control)
{
    if (dynamic_cast<const juce::Slider*> (&control) != nullptr || dynamic_cast<const RFader*> (&control) != nullptr)
        return kse::PanelKind::Dial;
    if (dynamic_cast<const juce::ComboBox*> (&control) != nullptr)
        return kse::PanelKind::Choice;
    if (dynamic_cast<const juce::Button*> (&control) != nullptr)
        return kse::PanelKind::Toggle;
    return kse::PanelKind::None;
}

// The binding must be a 32- or 64-bit integer var and the control a known kind; otherwise this
// returns nullptr without searching the fields. A 64-bit binding is narrowed to int for the
// lookup.
const kse::RecordField* panelFieldOf (const juce::Component& control, std::span<const kse::RecordField> fields)
{
    const auto binding = CPlayerGUI::getBinding (control);
    const auto kind = panelKindOf (control);
    if ((! binding.isInt() && ! binding.isInt64()) || kind == kse::PanelKind::None)
        return nullptr;
    return kse::panelField (fields, kind, (int) binding);
}
} // namespace

CLearnMenu::CLearnMenu (CKSH& owner) : processor (owner)
{
    // This is the default presenter. It copies the menu so that a temporary passed in does not
    // have to outlive the call, and shows it asynchronously at the mouse. JUCE passes 0 to
    // `chosen` when the menu is dismissed.
    showMenu = [] (const juce::PopupMenu& menu, juce::Component& at, std::function<void (int)> chosen) {
        juce::PopupMenu shown (menu);
        shown.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&at).withMousePosition(), std::move (chosen));
    };
}

// Every registration is removed before the pointers go, so no component keeps a listener that has
// been destroyed.
CLearnMenu::~CLearnMenu() { detach(); }

void CLearnMenu::detach()
{
    // A SafePointer becomes null once its control is deleted, so only live controls are unhooked.
    for (auto& control : attachedControls)
        if (control != nullptr)
            control->removeMouseListener (this);
    attachedControls.clear();
    if (attachedPanel != nullptr)
        attachedPanel->removeMouseListener (this);
    attachedPanel = nullptr;
}

void CLearnMenu::attachTo (CPlayerGUI& panel)
{
    // Detaching first means that repeating attachTo after a layout neither registers twice nor
    // leaves old controls hooked.
    detach();
    attachedPanel = &panel;
    // The panel hears its own clicks only (not its children's): its background.
    panel.addMouseListener (this, false);
    // Only controls with an instrument target or a group field get a listener; the others are left
    // alone.
    const auto attach = [this] (juce::Component* control) {
        if (targetOfControl (*control) < 0 && groupFieldOfControl (*control) == nullptr)
            return;
        control->addMouseListener (this, false);
        attachedControls.add (control);
    };
    for (auto* knob : panel.knobs)
        attach (knob);
    for (auto* fader : panel.faders)
        attach (fader);
    for (auto* combo : panel.comboBoxes)
        attach (combo);
    for (auto* button : panel.buttons)
        attach (button);
}

bool CLearnMenu::listensTo (const juce::Component& control) const
{
    for (const auto& attached : attachedControls)
        if (attached.getComponent() == &control)
            return true;
    // The panel counts too, because a click on its background opens the parameter menu.
    return attachedPanel.getComponent() == &control;
}

int CLearnMenu::targetOfControl (const juce::Component& control)
{
    const auto* field = panelFieldOf (control, kse::instrumentRecordFields());
    return field != nullptr ? CMidiLearn::targetIndexOf (field) : -1;
}

const kse::RecordField* CLearnMenu::groupFieldOfControl (const juce::Component& control)
{
    // A binding the instrument's record has is the instrument's, as the panel reads it.
    if (panelFieldOf (control, kse::instrumentRecordFields()) != nullptr)
        return nullptr;
    return panelFieldOf (control, kse::groupRecordFields());
}

int CLearnMenu::learnTargetOf (const juce::Component& control, bool create) const
{
    if (const int target = targetOfControl (control); target >= 0)
        return target;
    if (const auto* field = groupFieldOfControl (control))
        return processor.midiLearn.groupTarget (field, CPlayerGUI::getTargets (control), create);
    return -1;
}

juce::PopupMenu CLearnMenu::buildMenu (int target) const
{
    juce::PopupMenu menu;
    const auto& learn = processor.midiLearn;
    // A controller below 0 means none has been learned. A target that is armed shows its learn
    // item ticked.
    const int controller = learn.controllerOf (target);
    const bool learning = learn.armedTarget() == target;
    menu.addItem (learnItem, learning ? "Learn MIDI controller (move one now)" : "Learn MIDI controller", true, learning);
    // Forget is enabled only when there is something to undo: a learned controller or a learn
    // still pending.
    menu.addItem (forgetItem, "Forget", controller >= 0 || learning);
    if (controller >= 0)
    {
        menu.addSeparator();
        // What the controller is, or what learning it took away from the engine.
        auto text = processor.learnTakesAway (controller);
        if (text.isEmpty())
            text = "Controller " + juce::String (controller);
        // A 14-bit controller is paired with controller + 32, so 7 reads "with 39 (14-bit)".
        if (learn.isFourteenBit (controller))
            text << ", with " << (controller + 32) << " (14-bit)";
        // This item is disabled and only informs.
        menu.addItem (noteItem, text, false);
    }
    return menu;
}

juce::PopupMenu CLearnMenu::buildParameterMenu() const
{
    juce::PopupMenu menu;
    for (const auto* field : kse::hostParameterFields())
    {
        const int target = CMidiLearn::targetIndexOf (field);
        // Host parameters that have no learn target get no submenu.
        if (target < 0)
            continue;
        juce::PopupMenu sub;
        const auto targetMenu = buildMenu (target);
        juce::PopupMenu::MenuItemIterator items (targetMenu);
        while (items.next())
        {
            auto item = items.getItem();
            // The ids are folded so that one flat answer names both the target and the item. For
            // example, Forget (2) of target 5 becomes 100 + 40 + 2 = 142. Separators, which have
            // id 0, are copied unchanged. The items of buildMenu stay below 8, so the folding
            // cannot collide.
            if (item.itemID > 0)
                item.itemID = parameterItems + target * 8 + item.itemID;
            sub.addItem (item);
        }
        // The name is built from its data and size, without relying on a terminating null.
        auto name = juce::String (field->host.name.data(), field->host.name.size());
        if (const int controller = processor.midiLearn.controllerOf (target); controller >= 0)
            name << " (controller " << controller << ")";
        menu.addSubMenu (name, sub);
    }
    return menu;
}

void CLearnMenu::choose (int target, int chosen)
{
    auto& learn = processor.midiLearn;
    if (chosen == learnItem)
        learn.arm (target);
    else if (chosen == forgetItem)
    {
        // An armed target is disarmed before it is forgotten, so a later controller move does not
        // learn it again.
        if (learn.armedTarget() == target)
            learn.disarm();
        learn.forget (target);
    }
}

void CLearnMenu::chooseFromParameterMenu (int chosen)
{
    // Ids below parameterItems belong to no parameter.
    if (chosen < parameterItems)
        return;
    // This undoes the folding: 142 gives target (142 - 100) / 8 = 5 and item 42 % 8 = 2, which is
    // Forget.
    choose ((chosen - parameterItems) / 8, (chosen - parameterItems) % 8);
}

void CLearnMenu::mouseDown (const juce::MouseEvent& event)
{
    // Only the popup-menu gesture is handled; any other click is ignored here.
    if (! event.mods.isPopupMenu() || event.eventComponent == nullptr)
        return;
    juce::Component::SafePointer<juce::Component> at (event.eventComponent);
    auto* self = this;
    // The menu lives as long as the editor that owns this; its answer is dropped when
    // the control is gone by then.
    if (event.eventComponent == attachedPanel.getComponent())
    {
        showMenu (buildParameterMenu(), *event.eventComponent, [self, at] (int chosen) {
            if (at != nullptr && chosen > 0)
                self->chooseFromParameterMenu (chosen);
        });
        return;
    }
    // With create set, a right click on a group control makes that group's target if it does not
    // exist yet, so a menu can be shown for it.
    const int target = learnTargetOf (*event.eventComponent, true);
    if (target < 0)
        return;
    // A button takes any mouse button as a click: let go of it here, so the right
    // click that opens this menu does not also switch it.
    if (auto* button = dynamic_cast<juce::Button*> (event.eventComponent))
        button->setState (juce::Button::buttonNormal);
    // The target is captured by value because the answer arrives after mouseDown has returned.
    showMenu (buildMenu (target), *event.eventComponent, [self, at, target] (int chosen) {
        if (at != nullptr && chosen > 0)
            self->choose (target, chosen);
    });
}
