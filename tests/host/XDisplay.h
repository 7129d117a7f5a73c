#pragma once
// The window system seen from outside a program's widgets: pointer events synthesised
// with the XTest extension (the X server delivers them to whichever window lies under
// the pointer, exactly as a real mouse's events) and pictures of the screen read back
// from the server. Used by the window tests and the screenshot tool under Xvfb.
// Xlib stays inside XDisplay.cpp (its macros clash with JUCE's and our names); link
// X11 and Xtst.

#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <functional>

namespace xdisplay
{
class Connection
{
public:
    // Opens the display named by DISPLAY, installs an error handler that keeps the
    // process going, and creates the window manager's atoms (see the .cpp).
    Connection();
    ~Connection();
    Connection (const Connection&) = delete;
    Connection& operator= (const Connection&) = delete;

    bool isOpen() const noexcept { return display != nullptr; }
    bool canDrive() const noexcept { return hasXTest; }

    void moveTo (juce::Point<int> screen);
    void press (int button = 1);
    void release (int button = 1);
    // Types lower-case letters, digits and spaces as key presses and releases.
    void typeText (const juce::String& text);

    // What the server shows in a rectangle of the screen, as opaque RGB.
    juce::Image grab (juce::Rectangle<int> area);
    // Whether some window below `top` is viewable and of the given size.
    bool hasViewableDescendant (unsigned long top, int width, int height);
    // The window tree below the root, one line per window: id, place, size, mapped
    // (for saying what the screen held when a window did not show).
    juce::String describeWindows();

    // The first viewable top-level window with this title, or 0.
    unsigned long findTopLevelWindow (const juce::String& title);
    // Where a window is on the screen.
    juce::Rectangle<int> screenBounds (unsigned long window);
    // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
    void askToClose (unsigned long window);

    // Drags files from outside over `screen` and drops them there, as a file manager
    // does: the drag-and-drop protocol (XDND, version 5) offering the files as a
    // text/uri-list, to the window under that point that takes drops. `whileOver` runs
    // once the target has answered the drag's position, before the drop.
    struct Drop
    {
        bool targetFound = false, accepted = false, dataTaken = false, finished = false;
        juce::String toString() const;
    };
    Drop dropFiles (juce::Point<int> screen, const juce::StringArray& paths, const std::function<void()>& whileOver = {});

    // X errors seen so far in this process, and the last one as text.
    static std::atomic<int>& errorCount();
    static juce::String lastError();

private:
    void* display = nullptr;
    bool hasXTest = false;
};

// How many pixels of two equally sized pictures differ (-1 when the sizes differ).
int countDifferentPixels (const juce::Image& a, const juce::Image& b);
// How many distinct colours a picture has, up to `limit` (a window that has not drawn
// yet has one).
int countColours (const juce::Image& image, int limit = 64);
} // namespace xdisplay
