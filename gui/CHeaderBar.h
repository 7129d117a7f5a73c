#pragma once
// The bar across the top of the editor: the "Panel" and "Library" tabs and a short
// status text. Its right end is left free for other displays.

#include <JuceHeader.h>

#include <functional>

class CHeaderBar : public juce::Component
{
public:
    static constexpr int height = 24;
    // Width kept free at the bar's right end.
    static constexpr int reservedRight = 200;

    enum class Tab
    {
        panel,
        library
    };

    CHeaderBar();

    void paint (juce::Graphics&) override;
    void resized() override;

    void setTab (Tab tab, bool notify);
    Tab getTab() const noexcept { return tab; }
    // A line for the user (a refused drop, an import's result); empty clears it.
    void setStatus (const juce::String& text, bool isError);
    juce::String getStatus() const { return status.getText(); }

    juce::TextButton& getPanelTab() noexcept { return panelTab; }
    juce::TextButton& getLibraryTab() noexcept { return libraryTab; }

    std::function<void (Tab)> onTabChanged;

private:
    juce::TextButton panelTab { "Panel" }, libraryTab { "Library" };
    juce::Label status;
    Tab tab = Tab::panel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CHeaderBar)
};
