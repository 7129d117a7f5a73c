#pragma once
// The window system seen from outside a program's widgets: pointer events synthesised
// with the XTest extension (the X server delivers them to whichever window lies under
// the pointer, exactly as a real mouse's events) and pictures of the screen read back
// from the server. Used by the window tests and the screenshot tool under Xvfb.
//
// Needs juce::Image (include a JUCE header first) and links X11 and Xtst.

#include <atomic>
#include <functional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// Xlib defines names that JUCE uses as identifiers.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef KeyPress
#undef KeyRelease

namespace xdisplay
{
class Connection
{
public:
    Connection() : display (XOpenDisplay (nullptr))
    {
        // Hosts keep going on X errors (a plug-in drawing into a window its host has
        // just closed gets BadWindow); Xlib's default handler would end the process.
        // JUCE installs no handler of its own outside a JUCE application.
        XSetErrorHandler (&countError);
        createWindowManagerAtoms();
        int event, error, major, minor;
        hasXTest = display != nullptr && XTestQueryExtension (display, &event, &error, &major, &minor) != 0;
    }
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    Connection (const Connection&) = delete;
    Connection& operator= (const Connection&) = delete;

    bool canDrive() const noexcept { return hasXTest; }
    // X errors seen so far in this process, and the last one as text.
    static std::atomic<int>& errorCount()
    {
        static std::atomic<int> count { 0 };
        return count;
    }
    static juce::String& lastError()
    {
        static juce::String text;
        return text;
    }
    bool isOpen() const noexcept { return display != nullptr; }

    void moveTo (juce::Point<int> screen)
    {
        XTestFakeMotionEvent (display, DefaultScreen (display), screen.x, screen.y, 0);
        XSync (display, 0);
    }
    void press (int button = 1)
    {
        XTestFakeButtonEvent (display, (unsigned int) button, 1, 0);
        XSync (display, 0);
    }
    void release (int button = 1)
    {
        XTestFakeButtonEvent (display, (unsigned int) button, 0, 0);
        XSync (display, 0);
    }

    // What the server shows in a rectangle of the screen (or of one window, in that
    // window's coordinates), as opaque ARGB.
    juce::Image grab (juce::Rectangle<int> area) { return grabDrawable (DefaultRootWindow (display), area); }
    juce::Image grabWindow (unsigned long window, juce::Rectangle<int> area) { return grabDrawable ((Drawable) window, area); }

    // JUCE looks up the window manager's atoms only if they exist and then uses them
    // unchecked; a bare X server without a window manager (Xvfb) has none of them, and
    // the first top-level window then fails with BadAtom. Creating them first (atoms
    // live as long as the server) makes such a server look like an ordinary desktop.
    // Call before JUCE opens its own connection.
    void createWindowManagerAtoms()
    {
        if (display == nullptr)
            return;
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                                  "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                                  "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS" })
            XInternAtom (display, name, 0);
        XSync (display, 0);
    }

    // Whether some window below `top` is viewable and of the given size.
    bool hasViewableDescendant (unsigned long top, int width, int height)
    {
        std::function<bool (Window)> search = [&] (Window w) {
            Window root, parent, *children = nullptr;
            unsigned int count = 0;
            bool found = false;
            if (XQueryTree (display, w, &root, &parent, &children, &count) != 0)
            {
                for (unsigned int i = 0; i < count && ! found; ++i)
                {
                    XWindowAttributes a {};
                    found = (XGetWindowAttributes (display, children[i], &a) != 0 && a.map_state == IsViewable && a.width == width
                             && a.height == height && children[i] != top)
                            || search (children[i]);
                }
                if (children != nullptr)
                    XFree (children);
            }
            return found;
        };
        return search ((Window) top);
    }

    // The window tree below the root, one line per window: id, place, size, mapped
    // (for saying what the screen held when a window did not show).
    juce::String describeWindows()
    {
        juce::String text;
        std::function<void (Window, int)> walk = [&] (Window w, int depth) {
            XWindowAttributes a {};
            if (XGetWindowAttributes (display, w, &a) == 0)
                return;
            text << juce::String::repeatedString ("  ", depth) << juce::String::toHexString ((juce::int64) w) << " " << a.x << "," << a.y << " "
                 << a.width << "x" << a.height << (a.map_state == IsViewable ? " viewable" : a.map_state == IsUnmapped ? " unmapped" : " unviewable")
                 << "\n";
            Window root, parent, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree (display, w, &root, &parent, &children, &count) != 0)
            {
                for (unsigned int i = 0; i < count; ++i)
                    walk (children[i], depth + 1);
                if (children != nullptr)
                    XFree (children);
            }
        };
        walk (DefaultRootWindow (display), 0);
        return text;
    }

private:
    static int countError (Display* d, XErrorEvent* e)
    {
        char text[128] = {};
        XGetErrorText (d, e->error_code, text, (int) sizeof text);
        lastError() = juce::String (text) + " (request " + juce::String ((int) e->request_code) + ")";
        ++errorCount();
        return 0;
    }

    juce::Image grabDrawable (Drawable drawable, juce::Rectangle<int> area)
    {
        juce::Image image (juce::Image::RGB, std::max (1, area.getWidth()), std::max (1, area.getHeight()), true);
        XImage* x = XGetImage (display, drawable, area.getX(), area.getY(), (unsigned int) area.getWidth(), (unsigned int) area.getHeight(),
                               AllPlanes, ZPixmap);
        if (x == nullptr)
            return {};
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int row = 0; row < area.getHeight(); ++row)
            for (int column = 0; column < area.getWidth(); ++column)
            {
                const auto value = XGetPixel (x, column, row);
                pixels.setPixelColour (column, row, juce::Colour ((juce::uint8) ((value & x->red_mask) >> 16), (juce::uint8) ((value & x->green_mask) >> 8),
                                                                  (juce::uint8) (value & x->blue_mask)));
            }
        XDestroyImage (x);
        return image;
    }

    Display* display = nullptr;
    bool hasXTest = false;
};

// How many pixels of two equally sized pictures differ.
inline int countDifferentPixels (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return -1;
    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
    return count;
}

// How many distinct colours a picture has (a window that has not drawn yet has one).
inline int countColours (const juce::Image& image, int limit = 64)
{
    juce::SortedSet<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth() && colours.size() < limit; ++x)
            colours.add (image.getPixelAt (x, y).getARGB());
    return colours.size();
}
} // namespace xdisplay
