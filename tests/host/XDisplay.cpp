/*
 * Wraps one Xlib connection so tests can drive and inspect an X server from outside the program
 * under test. The constructor opens the display, installs an error handler that records errors
 * instead of ending the process, and interns window-manager atoms before any other connection
 * exists. Pointer and key input goes through XTest fake events, each followed by XSync so the
 * server has acted on it before the caller carries on. Screen reads (grab, window-tree walks,
 * title lookup) query the server directly. dropFiles plays the source side of XDND with a hidden
 * window of its own, answering the target's selection requests in a local event loop. The error
 * count and last error text are statics shared by every Connection in the process, and the text is
 * guarded by a mutex.
 */
#include "XDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <mutex>

namespace xdisplay
{
namespace
{
// Every member goes through this cast because the class stores the display untyped.
Display* asDisplay (void* d) { return static_cast<Display*> (d); }

// Function-local statics exist on first use, whether the handler or lastError reaches them first.
std::mutex& errorTextLock()
{
    static std::mutex lock;
    return lock;
}

juce::String& errorText()
{
    static juce::String text;
    return text;
}

// Hosts keep going on X errors (a plug-in drawing into a window its host has just
// closed gets BadWindow); Xlib's default handler would end the process, and JUCE
// installs no handler of its own outside a JUCE application.
int countError (Display* d, XErrorEvent* e)
{
    // Zero-initialised so the text stays terminated even if XGetErrorText writes nothing; longer
    // messages are cut at 128 bytes.
    char text[128] = {};
    XGetErrorText (d, e->error_code, text, (int) sizeof text);
    {
        const std::lock_guard<std::mutex> lock (errorTextLock());
        // Only the latest error's text is kept, and each new one overwrites it, while the count
        // below accumulates.
        errorText() = juce::String (text) + " (request " + juce::String ((int) e->request_code) + ")";
    }
    ++Connection::errorCount();
    // Returning instead of exiting lets the failed request simply fail and the process go on.
    return 0;
}

// JUCE looks up the window manager's atoms only if they exist and then uses them
// unchecked; a bare X server without a window manager (Xvfb) has none of them, and
// the first top-level window then fails with BadAtom. Creating them first (atoms live
// as long as the server) makes such a server look like an ordinary desktop. Must run
// before JUCE opens its own connection.
void createWindowManagerAtoms (Display* display)
{
    // Passing 0 for only_if_exists makes the server create each name it lacks; names already
    // present keep their existing atom.
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                              "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                              "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS" })
        XInternAtom (display, name, 0);
    // The sync makes the server finish the interns before a second connection looks the same names
    // up.
    XSync (display, 0);
}
} // namespace

// When no server is reachable, display stays null and the constructor returns early, so isOpen
// reports false and neither the handler nor the atoms are set up.
Connection::Connection() : display (XOpenDisplay (nullptr))
{
    if (display == nullptr)
        return;
    // XSetErrorHandler is process-wide, so it also catches errors raised on JUCE's own connection,
    // not only on this one.
    XSetErrorHandler (&countError);
    createWindowManagerAtoms (asDisplay (display));
    int event, error, major, minor;
    // Without XTest the connection can still grab and inspect windows, but canDrive is false; the
    // event base, error base and version are queried but not kept.
    hasXTest = XTestQueryExtension (asDisplay (display), &event, &error, &major, &minor) != 0;
}

Connection::~Connection()
{
    if (display != nullptr)
        XCloseDisplay (asDisplay (display));
}

std::atomic<int>& Connection::errorCount()
{
    // Static and atomic because the handler is a free function with no Connection to write to, and
    // the count can be read while errors arrive.
    static std::atomic<int> count { 0 };
    return count;
}

juce::String Connection::lastError()
{
    const std::lock_guard<std::mutex> lock (errorTextLock());
    return errorText();
}

void Connection::moveTo (juce::Point<int> screen)
{
    auto* d = asDisplay (display);
    // Absolute root coordinates on the default screen with no delay; the sync waits until the
    // server has moved the pointer, so a following press lands here.
    XTestFakeMotionEvent (d, DefaultScreen (d), screen.x, screen.y, 0);
    XSync (d, 0);
}

void Connection::press (int button)
{
    // 1 means pressed; the button number is X's (1 left, 2 middle, 3 right).
    XTestFakeButtonEvent (asDisplay (display), (unsigned int) button, 1, 0);
    XSync (asDisplay (display), 0);
}

void Connection::typeText (const juce::String& text)
{
    auto* d = asDisplay (display);
    for (auto character : text)
    {
        // Each character becomes a one-letter keysym name, which XStringToKeysym maps for letters
        // and digits; a space's keysym is named "space", not " ", so it is special-cased.
        const char name[2] = { (char) character, 0 };
        const KeySym symbol = character == ' ' ? XK_space : XStringToKeysym (name);
        const KeyCode code = XKeysymToKeycode (d, symbol);
        // A character with no key in the server's keymap is skipped, not typed as something else.
        if (code == 0)
            continue;
        // Press and release come back to back with no modifier held, synced per character so
        // keystrokes arrive in order.
        XTestFakeKeyEvent (d, code, 1, 0);
        XTestFakeKeyEvent (d, code, 0, 0);
        XSync (d, 0);
    }
}

void Connection::release (int button)
{
    XTestFakeButtonEvent (asDisplay (display), (unsigned int) button, 0, 0);
    XSync (asDisplay (display), 0);
}

juce::Image Connection::grab (juce::Rectangle<int> area)
{
    auto* d = asDisplay (display);
    // A closed display or empty area gives a null Image, which countDifferentPixels then answers
    // with -1.
    if (d == nullptr || area.isEmpty())
        return {};
    // Read from the root window, so the picture holds every window overlapping the rectangle; a
    // rectangle reaching off the screen makes the request fail, the handler counts it and null
    // comes back.
    XImage* x = XGetImage (d, DefaultRootWindow (d), area.getX(), area.getY(), (unsigned int) area.getWidth(), (unsigned int) area.getHeight(),
                           AllPlanes, ZPixmap);
    if (x == nullptr)
        return {};
    // Created cleared, so any pixel not written stays black.
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    {
        // Scoped so the writable bitmap data is released before the image is returned.
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int row = 0; row < area.getHeight(); ++row)
            for (int column = 0; column < area.getWidth(); ++column)
            {
                const auto value = XGetPixel (x, column, row);
                // Channels are taken out with the server's masks and shifted by fixed amounts,
                // matching a visual that stores 8 bits each as 0xRRGGBB; for example, 0x336699
                // gives red 0x33, green 0x66 and blue 0x99.
                pixels.setPixelColour (column, row, juce::Colour ((juce::uint8) ((value & x->red_mask) >> 16), (juce::uint8) ((value & x->green_mask) >> 8),
                                                                  (juce::uint8) (value & x->blue_mask)));
            }
    }
    XDestroyImage (x);
    return image;
}

bool Connection::hasViewableDescendant (unsigned long top, int width, int height)
{
    auto* d = asDisplay (display);
    // std::function so the lambda can call itself; the search is depth-first and stops as soon as
    // any window matches.
    std::function<bool (Window)> search = [&] (Window w) {
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        bool found = false;
        if (XQueryTree (d, w, &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count && ! found; ++i)
            {
                XWindowAttributes a {};
                // A child matches when it is viewable (it and all its ancestors mapped) and
                // exactly width by height; otherwise its own subtree is searched, and a failed
                // attribute query counts as no match.
                found = (XGetWindowAttributes (d, children[i], &a) != 0 && a.map_state == IsViewable && a.width == width && a.height == height)
                        || search (children[i]);
            }
            // XQueryTree allocates the child list, so it is freed whether or not a match was
            // found.
            if (children != nullptr)
                XFree (children);
        }
        return found;
    };
    return search ((Window) top);
}

juce::String Connection::describeWindows()
{
    auto* d = asDisplay (display);
    juce::String text;
    // Depth-first with two spaces per level, children in XQueryTree's stacking order from bottom
    // to top.
    std::function<void (Window, int)> walk = [&] (Window w, int depth) {
        XWindowAttributes a {};
        // A window that vanished since its parent was listed is skipped together with its subtree.
        if (XGetWindowAttributes (d, w, &a) == 0)
            return;
        // For example, a viewable 400x300 window at 10,20 one level down reads as two spaces, its
        // hex id, then "10,20 400x300 viewable".
        text << juce::String::repeatedString ("  ", depth) << juce::String::toHexString ((juce::int64) w) << " " << a.x << "," << a.y << " " << a.width
             << "x" << a.height << (a.map_state == IsViewable ? " viewable" : a.map_state == IsUnmapped ? " unmapped" : " unviewable") << "\n";
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (d, w, &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count; ++i)
                walk (children[i], depth + 1);
            if (children != nullptr)
                XFree (children);
        }
    };
    walk (DefaultRootWindow (d), 0);
    return text;
}

unsigned long Connection::findTopLevelWindow (const juce::String& title)
{
    auto* d = asDisplay (display);
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    // Only direct children of the root are looked at; the first viewable one whose WM_NAME equals
    // the title wins, in stacking order from the bottom.
    if (XQueryTree (d, DefaultRootWindow (d), &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            XWindowAttributes a {};
            XTextProperty name {};
            // The title in whatever encoding the window gave it (JUCE: UTF-8).
            if (XGetWindowAttributes (d, children[i], &a) != 0 && a.map_state == IsViewable && XGetWMName (d, children[i], &name) != 0)
            {
                // For 8-bit text, nitems is the byte count, so the name is decoded with its length
                // instead of relying on a terminator.
                if (name.value != nullptr && juce::String::fromUTF8 ((const char*) name.value, (int) name.nitems) == title)
                    found = children[i];
                // XGetWMName allocates the value, which is freed whether or not it matched.
                if (name.value != nullptr)
                    XFree (name.value);
            }
        }
        if (children != nullptr)
            XFree (children);
    }
    return found;
}

juce::Rectangle<int> Connection::screenBounds (unsigned long window)
{
    auto* d = asDisplay (display);
    XWindowAttributes a {};
    // A window that no longer exists gives an empty rectangle.
    if (XGetWindowAttributes (d, (Window) window, &a) == 0)
        return {};
    int x = 0, y = 0;
    Window child;
    // The attributes' x and y are relative to the parent, so the origin is translated into root
    // coordinates to get the screen position of a nested window too.
    XTranslateCoordinates (d, (Window) window, DefaultRootWindow (d), 0, 0, &x, &y, &child);
    return { x, y, a.width, a.height };
}

void Connection::askToClose (unsigned long window)
{
    auto* d = asDisplay (display);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) window;
    // The message is built as a window manager's close request: WM_PROTOCOLS type with
    // WM_DELETE_WINDOW in the first data slot.
    event.xclient.message_type = XInternAtom (d, "WM_PROTOCOLS", 0);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (d, "WM_DELETE_WINDOW", 0);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which decides
    // for itself whether to close.
    XSendEvent (d, (Window) window, 0, NoEventMask, &event);
    XSync (d, 0);
}

juce::String Connection::Drop::toString() const
{
    return juce::String ("target ") + (targetFound ? "found" : "not found") + ", drop " + (accepted ? "accepted" : "not accepted")
         + ", files " + (dataTaken ? "taken" : "not taken") + ", " + (finished ? "finished" : "not finished");
}

Connection::Drop Connection::dropFiles (juce::Point<int> screen, const juce::StringArray& paths, const std::function<void()>& whileOver)
{
    Drop result;
    auto* d = asDisplay (display);
    // A closed display gives a Drop with every flag false.
    if (d == nullptr)
        return result;
    const auto atom = [d] (const char* name) { return XInternAtom (d, name, 0); };
    const Atom aware = atom ("XdndAware"), selection = atom ("XdndSelection"), uriList = atom ("text/uri-list"),
               copy = atom ("XdndActionCopy"), status = atom ("XdndStatus"), finished = atom ("XdndFinished");
    const Window root = DefaultRootWindow (d);

    // The target: the deepest window under the point that says it takes drops, and the
    // protocol version both sides speak (the lower of ours and the one it names).
    Window target = 0;
    // Starts at 5, the highest version this side speaks, and falls to any lower version the target
    // names.
    long version = 5;
    // Each step follows the point into the child of the current window that contains it; the loop
    // ends when no child contains the point, leaving the deepest XdndAware window seen as the
    // target.
    for (Window from = root, child = 0;; from = child)
    {
        int x = 0, y = 0;
        if (! XTranslateCoordinates (d, root, from, screen.x, screen.y, &x, &y, &child) || child == 0)
            break;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        // Only one 32-bit item of XdndAware is read; any type at all marks the window as taking
        // drops, and its value is the version, so a target naming 3 sets version 3 while one
        // naming 7 leaves 5.
        if (XGetWindowProperty (d, child, aware, 0, 1, 0, AnyPropertyType, &type, &format, &count, &left, &data) == Success && type != None)
        {
            target = child;
            if (format == 32 && count == 1 && data != nullptr)
                version = juce::jmin (5L, (long) *reinterpret_cast<unsigned long*> (data));
        }
        // Freed on every step so the walk keeps nothing, whatever the property held.
        if (data != nullptr)
            XFree (data);
    }
    result.targetFound = target != 0;
    // With no drop-aware window under the point, nothing is sent and only targetFound, false, is
    // reported.
    if (target == 0)
        return result;

    // The files as the selection of a window of our own, which the target asks for.
    juce::String uris;
    for (const auto& path : paths)
    {
        juce::String encoded;
        for (const auto* c = path.toRawUTF8(); *c != 0; ++c)
        {
            const auto byte = (unsigned char) *c;
            if (juce::CharacterFunctions::isLetterOrDigit ((char) byte) || juce::String ("/._-~").containsChar ((juce::juce_wchar) byte))
                encoded << (char) byte;
            else
                encoded << "%" << juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase();
        }
        uris << "file://" << encoded << "\r\n";
    }
    // An unmapped 1x1 window whose only jobs are owning the selection and being named as the
    // source in every message.
    const Window source = XCreateSimpleWindow (d, root, -10, -10, 1, 1, 0, 0, 0);
    // Owning XdndSelection is what lets the target fetch the files through a SelectionRequest to
    // this client.
    XSetSelectionOwner (d, selection, source, CurrentTime);

    // Every XDND message carries the source window in slot 0 and four message-specific longs;
    // flushed at once because the target may answer before this side reads again.
    const auto send = [&] (const char* type, long l1, long l2, long l3, long l4) {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = atom (type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) source;
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent (d, target, 0, NoEventMask, &event);
        XFlush (d);
    };
    // Answers the target's requests until `done` holds or the time is up.
    const auto serve = [&] (const std::function<bool()>& done, int timeoutMs) {
        // Polls XPending every 5 ms instead of blocking, so the deadline is checked even while the
        // target is silent; with a done that never holds, it serves requests for the whole time.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done() && juce::Time::getMillisecondCounter() < deadline)
        {
            if (XPending (d) == 0)
            {
                juce::Thread::sleep (5);
                continue;
            }
            XEvent event {};
            XNextEvent (d, &event);
            if (event.type == ClientMessage && event.xclient.message_type == status)
                result.accepted = (event.xclient.data.l[1] & 1) != 0;
            else if (event.type == ClientMessage && event.xclient.message_type == finished)
                result.finished = true;
            else if (event.type == SelectionRequest)
            {
                const auto& request = event.xselectionrequest;
                XEvent reply {};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = request.requestor;
                reply.xselection.selection = request.selection;
                reply.xselection.target = request.target;
                reply.xselection.time = request.time;
                reply.xselection.property = None;
                // Only text/uri-list is served; any other target, or a request naming no property,
                // gets SelectionNotify with property None, which refuses it.
                if (request.target == uriList && request.property != None)
                {
                    // The list goes onto the requestor's own property as 8-bit data, and the
                    // notify names that property so the requestor knows where to read.
                    XChangeProperty (d, request.requestor, request.property, uriList, 8, PropModeReplace,
                                     reinterpret_cast<const unsigned char*> (uris.toRawUTF8()), (int) uris.getNumBytesAsUTF8());
                    reply.xselection.property = request.property;
                    result.dataTaken = true;
                }
                XSendEvent (d, request.requestor, 0, NoEventMask, &reply);
                XFlush (d);
            }
        }
    };

    bool answered = false;
    // Enter offers the single type text/uri-list, with the version in the top byte of l1 (version
    // 5 gives 0x05000000).
    send ("XdndEnter", version << 24, (long) uriList, None, None);
    // x goes in the upper 16 bits and y in the lower, so the point (300, 200) packs to 0x012C00C8;
    // the copy action is requested.
    send ("XdndPosition", 0, ((long) screen.x << 16) | (long) screen.y, CurrentTime, (long) copy);
    // Waits up to 5 s for an accepting status; a refusal or silence leaves accepted false and the
    // drag is left.
    serve ([&] { answered = answered || result.accepted; return answered; }, 5000);
    if (result.accepted)
    {
        // The target takes the files it was offered while they are dragged over it;
        // the pointer moves on a little, as a hand's does.
        serve ([&] { return result.dataTaken; }, 2000);
        // Three more positions, each one pixel further down and right, with 100 ms of serving
        // requests after each.
        for (int step = 1; step <= 3; ++step)
        {
            send ("XdndPosition", 0, ((long) (screen.x + step) << 16) | (long) (screen.y + step), CurrentTime, (long) copy);
            serve ([] { return false; }, 100);
        }
        // A further 300 ms of answering requests before whileOver runs.
        serve ([] { return false; }, 300);
        if (whileOver)
            whileOver();
        // The drop carries the time in l2; the target then answers with XdndFinished, awaited for
        // up to 10 s.
        send ("XdndDrop", 0, CurrentTime, 0, 0);
        serve ([&] { return result.finished; }, 10000);
    }
    else
    {
        // A target that never accepted is told the drag has left, so it does not wait for a drop.
        send ("XdndLeave", 0, 0, 0, 0);
    }
    // Destroying the source window also gives up ownership of XdndSelection.
    XDestroyWindow (d, source);
    XSync (d, 0);
    return result;
}

int countDifferentPixels (const juce::Image& a, const juce::Image& b)
{
    // A null picture on either side, or different bounds, gives -1 instead of a count.
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return -1;
    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
    return count;
}

int countColours (const juce::Image& image, int limit)
{
    juce::SortedSet<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth() && colours.size() < limit; ++x)
            colours.add (image.getPixelAt (x, y).getARGB());
    return colours.size();
}
} // namespace xdisplay
