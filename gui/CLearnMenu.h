#pragma once
// The MIDI learn menu: a right click on a panel control bound to a setting of the
// instrument offers "Learn MIDI controller" and "Forget"; a right click on the panel
// beside the controls offers the same for each host parameter. What learning means is
// the processor's (CMidiLearn).

#include <JuceHeader.h>

#include "RecordFields.h"

#include <functional>

class CKSH;
class CPlayerGUI;

class CLearnMenu : private juce::MouseListener
{
public:
    explicit CLearnMenu (CKSH& processor);
    ~CLearnMenu() override;

    // Listens to the panel and its controls (again after each layout). [message]
    void attachTo (CPlayerGUI& panel);
    void detach();

    // The learn target of a panel control bound to an instrument setting, -1 when it
    // sets no such setting.
    static int targetOfControl (const juce::Component& control);
    // The same for any control bound to a setting: a group setting's target (the field
    // in the groups the control names) is found, or with `create` made. [message]
    int learnTargetOf (const juce::Component& control, bool create) const;
    // The group record's field a panel control sets, or none.
    static const kse::RecordField* groupFieldOfControl (const juce::Component& control);

    // Item ids of the menus.
    enum : int { learnItem = 1, forgetItem = 2, noteItem = 3, parameterItems = 100 };
    // The menu of one target: "Learn MIDI controller", "Forget", and what a learned
    // controller is and takes away from the engine.
    juce::PopupMenu buildMenu (int target) const;
    // One submenu per host parameter, each like buildMenu; items parameterItems +
    // target * 8 + item.
    juce::PopupMenu buildParameterMenu() const;
    // What choosing item `chosen` of buildMenu (target) does.
    void choose (int target, int chosen);
    void chooseFromParameterMenu (int chosen);

    // Shows a menu for the component; tests replace it to see the menu and answer.
    std::function<void (const juce::PopupMenu& menu, juce::Component& at, std::function<void (int)> chosen)> showMenu;

    // A right click on the panel or one of the controls it listens to (public for
    // tests, which click without a window).
    void mouseDown (const juce::MouseEvent& event) override;
    // True when it listens to this control's clicks.
    bool listensTo (const juce::Component& control) const;

private:

    CKSH& processor;
    juce::Component::SafePointer<juce::Component> attachedPanel;
    juce::Array<juce::Component::SafePointer<juce::Component>> attachedControls;
};
