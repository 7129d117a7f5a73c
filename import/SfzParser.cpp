/*
 * Turns SFZ text into an SfzDocument. parse strips comments line by line and tokens splits each
 * line into headers, opcode=value pairs and #define/#include directives. The Parser keeps the
 * current header level and the opcodes of the open <global>, <master> and <group>. Each <region>
 * starts with a copy of those three lists in that order and then appends its own opcodes, so
 * SfzRegion::find, which searches from the back, gives a region's value over its group's. An
 * #include is parsed by the same Parser, so the open header, region and defines carry into and out
 * of the included file. parseSfzText resets the document, runs the parser, stores the last open
 * region and curve, and fails when no region results.
 */
#include "SfzParser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <cmath>
#include <map>

namespace fs = std::filesystem;

namespace hwimport
{

// Searches from the back so the last occurrence wins: a region's own opcodes override its group,
// master and global ones, and a duplicate within one header resolves to the later one.
const SfzOpcode* SfzRegion::find (const std::string& name) const
{
    for (auto it = opcodes.rbegin(); it != opcodes.rend(); ++it)
        if (it->name == name)
            return &*it;
    return nullptr;
}

// Refuses anything that is not a regular file and files over 64 MiB (64 << 20 = 67,108,864 bytes),
// so a huge input is never read into memory.
bool readTextFile (const std::string& path, std::string& text)
{
    std::error_code ec;
    if (! fs::is_regular_file (path, ec))
        return false;
    const auto size = fs::file_size (path, ec);
    // A file_size failure sets ec, and the file is then refused rather than sized wrongly.
    if (ec || size > (64u << 20))
        return false;
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    text.assign ((size_t) size, '\0');
    in.read (text.data(), (std::streamsize) size);
    // Keeps only the bytes actually read, so a file that shrank after its size was taken yields a
    // shorter text and still returns true.
    text.resize ((size_t) in.gcount());
    return true;
}

bool parseSetController (const std::string& name, const std::string& value, int& controller, int& out)
{
    const bool hd = name.rfind ("set_hdcc", 0) == 0;
    if (! hd && name.rfind ("set_cc", 0) != 0)
        return false;
    const auto cc = parseNumber (name.substr (hd ? 8 : 6));
    const auto v = parseNumber (value);
    if (! cc || ! v || *cc < 0 || *cc > maxSfzController || *cc != std::floor (*cc))
        return false;
    controller = (int) *cc;
    out = hd ? (int) std::lround (std::clamp (*v, 0.0, 1.0) * 127.0) : (int) std::lround (std::clamp (*v, 0.0, 127.0));
    return true;
}

// Words the warning for a name that parseSetController rejected: a controller number above
// maxSfzController gets its own message, and every other failure (not a number, fractional,
// negative, bad value) gets the generic one.
std::string setControllerProblem (const std::string& name)
{
    const bool hd = name.rfind ("set_hdcc", 0) == 0;
    const auto cc = parseNumber (name.substr (hd ? 8 : 6));
    if (cc && *cc > maxSfzController)
        return std::string (hd ? "set_hdcc" : "set_cc") + " of a controller above 511 ignored";
    return "opcode " + name + " not understood";
}

namespace
{
    // The header whose opcodes are being read. None comes before the first header, and Ignored
    // follows an unknown header, whose opcodes are dropped until the next header.
    enum class Level { None, Control, Global, Master, Group, Region, Curve, Ignored };

    // "<name>" starts at `at`: a header, which ends any value before it.
    bool isHeaderAt (const std::string& line, size_t at)
    {
        // Needs at least one letter and then '>' with nothing between: "<region>" counts, while
        // "<>" and "< region>" do not.
        size_t k = at + 1;
        while (k < line.size() && std::isalpha ((unsigned char) line[k]))
            ++k;
        return k > at + 1 && k < line.size() && line[k] == '>';
    }

    // '$' counts as a name character so that an opcode name written with a $NAME is read whole and
    // substituted afterwards.
    bool isNameChar (char c) { return std::isalnum ((unsigned char) c) || c == '_' || c == '$'; }

    std::string trim (const std::string& s)
    {
        size_t a = 0, b = s.size();
        while (a < b && std::isspace ((unsigned char) s[a]))
            ++a;
        while (b > a && std::isspace ((unsigned char) s[b - 1]))
            --b;
        return s.substr (a, b - a);
    }

    // Parser state lives for one parseSfzText call and is shared by every included file, so a
    // header opened in one file stays open in the next.
    struct Parser
    {
        Parser (const SfzFileLoader& l, SfzDocument& d, Warnings& w, std::string& e, const std::string& root)
            : loader (l), document (d), warnings (w), error (e), rootPath (root) {}

        const SfzFileLoader& loader;
        SfzDocument& document;
        Warnings& warnings;
        std::string& error;
        std::string rootPath;

        Level level = Level::None;
        // Lets parseSfzText tell a text file that is not SFZ at all from an SFZ file that merely
        // has no region.
        bool sawStructure = false;   // a header or an opcode was read
        std::vector<SfzOpcode> global, master, group;
        SfzRegion region;
        bool inRegion = false;
        std::string defaultPath;
        int noteOffset = 0, octaveOffset = 0;
        // Sorted by length, longest first, so "$AB" is matched before its prefix "$A".
        std::vector<std::pair<std::string, std::string>> defines; // longest names first
        std::vector<std::string> includeStack;
        std::string firstGarbage;                // the first stray text, as an error
        std::vector<SfzOpcode> curve;            // the <curve> being read
        bool inCurve = false;

        // Returns false so callers can write "return fail (...)" and stop the whole parse.
        bool fail (const std::string& file, int line, const std::string& what)
        {
            error = file + ":" + std::to_string (line) + ": " + what;
            return false;
        }

        // Moves the region into the document only when a <region> header opened it, then resets it
        // so nothing leaks into the next region.
        void endRegion()
        {
            if (inRegion)
                document.regions.push_back (std::move (region));
            region = SfzRegion {};
            inRegion = false;
        }

        // A <curve>: curve_index and the points v000 ... v127; points between given
        // ones are interpolated, v000 defaults to 0 and v127 to 1.
        void endCurve()
        {
            // Runs on every header and at the end, and does nothing unless a <curve> is open.
            if (! inCurve)
                return;
            inCurve = false;
            std::optional<int> index;
            std::array<std::optional<double>, 128> given {};
            for (const auto& op : curve)
            {
                const auto v = parseNumber (op.value);
                if (! v)
                {
                    warnings.add ("opcode " + op.name + " in <curve> with a value that is not a number ignored");
                    continue;
                }
                if (op.name == "curve_index")
                {
                    // The index must be a whole number from 0 to 255; a bad one leaves index
                    // empty, and the curve is then skipped below.
                    if (*v < 0 || *v > 255 || *v != std::floor (*v))
                        warnings.add ("curve_index out of range (0 ... 255), the curve is skipped");
                    else
                        index = (int) *v;
                    continue;
                }
                const auto point = op.name.size() > 1 && op.name[0] == 'v' ? parseNumber (op.name.substr (1)) : std::nullopt;
                if (! point || *point < 0 || *point > 127 || *point != std::floor (*point))
                {
                    warnings.add ("opcode " + op.name + " in <curve> not understood");
                    continue;
                }
                // Curves may overshoot 0 ... 1 (a controller's amount doubled at the top).
                if (*v < -100 || *v > 100)
                    warnings.add ("<curve> point out of range (-100 ... 100), clamped");
                given[(size_t) *point] = std::clamp (*v, -100.0, 100.0);
            }
            curve.clear();
            if (! index)
            {
                warnings.add ("<curve> without a curve_index skipped");
                return;
            }
            // Worked example: with only v064=0.5 given, v000 defaults to 0 and v127 to 1, so
            // values[32] = 0 + 0.5 × 32 / 64 = 0.25, and values[96] lies on the line from 0.5 to
            // 1.
            if (! given[0]) given[0] = 0.0;
            if (! given[127]) given[127] = 1.0;
            std::array<float, 128> values {};
            int previous = 0;
            // previous starts at 0. Each given point k fills j = previous ... k, so a shared
            // endpoint is written twice with the same value, and each point between given ones
            // lies on the straight line between them.
            for (int k = 1; k < 128; ++k)
            {
                if (! given[(size_t) k])
                    continue;
                const double a = *given[(size_t) previous], b = *given[(size_t) k];
                for (int j = previous; j <= k; ++j)
                    values[(size_t) j] = (float) (a + (b - a) * (j - previous) / (double) (k - previous));
                previous = k;
            }
            // A later <curve> with the same curve_index replaces the earlier one.
            document.curves[*index] = values;
        }

        void header (const std::string& name, const std::string& file, int line)
        {
            // Any header closes the open region and curve first, so their opcodes end at the next
            // header.
            endRegion();
            endCurve();
            sawStructure = true;
            if (name == "curve") { level = Level::Curve; inCurve = true; }
            else if (name == "control") level = Level::Control;
            else if (name == "global") { level = Level::Global; global.clear(); master.clear(); group.clear(); }
            else if (name == "master") { level = Level::Master; master.clear(); group.clear(); }
            else if (name == "group") { level = Level::Group; group.clear(); }
            else if (name == "region")
            {
                level = Level::Region;
                inRegion = true;
                region.file = file;
                region.line = line;
                // defaultPath and the note shift are copied when the region opens, so a later
                // <control> affects only later regions. Example: octave_offset=1 and
                // note_offset=-2 give a noteShift of 10.
                region.defaultPath = defaultPath;
                region.noteShift = noteOffset + 12 * octaveOffset;
                region.opcodes = global;
                region.opcodes.insert (region.opcodes.end(), master.begin(), master.end());
                region.opcodes.insert (region.opcodes.end(), group.begin(), group.end());
            }
            else
            {
                level = Level::Ignored;
                warnings.add ("header <" + name + "> not supported, its opcodes are skipped");
            }
        }

        void controlOpcode (const SfzOpcode& op)
        {
            if (op.name == "default_path")
            {
                defaultPath = op.value;
                // Backslashes become slashes so Windows-style paths join like the others.
                std::replace (defaultPath.begin(), defaultPath.end(), '\\', '/');
            }
            else if (op.name == "octave_offset" || op.name == "note_offset")
            {
                const auto v = parseNumber (op.value);
                if (! v)
                    warnings.add ("opcode " + op.name + " with a value that is not a number ignored");
                else
                    (op.name == "note_offset" ? noteOffset : octaveOffset) = (int) std::clamp (*v, -127.0, 127.0);
            }
            else if (op.name.rfind ("set_cc", 0) == 0 || op.name.rfind ("set_hdcc", 0) == 0)
            {
                int cc = -1, value = 0;
                if (parseSetController (op.name, op.value, cc, value))
                {
                    // Controllers 0 ... 127 go into the fixed initialControllers array, and those
                    // above into the initialBeyondMidi map.
                    if (cc < 128)
                        document.initialControllers[(size_t) cc] = value;
                    else
                        document.initialBeyondMidi[cc] = value;
                }
                else
                    warnings.add (setControllerProblem (op.name));
            }
            else if (op.name.rfind ("label_cc", 0) == 0 || op.name.rfind ("hint_", 0) == 0)
            {
                // Display hints for other players: nothing to import.
            }
            else
                warnings.add ("opcode " + op.name + " in <control> not supported");
        }

        void opcode (SfzOpcode op)
        {
            // The old loop spellings are renamed before the opcode is stored, so later lookups
            // only need the current names.
            sawStructure = true;
            // Old spellings of the loop opcodes.
            if (op.name == "loopstart") op.name = "loop_start";
            else if (op.name == "loopend") op.name = "loop_end";
            else if (op.name == "loopmode") op.name = "loop_mode";
            switch (level)
            {
                case Level::None: warnings.add ("opcode " + op.name + " before any header ignored"); break;
                case Level::Control: controlOpcode (op); break;
                case Level::Global: global.push_back (std::move (op)); break;
                case Level::Master: master.push_back (std::move (op)); break;
                case Level::Group: group.push_back (std::move (op)); break;
                // Appended after the inherited global, master and group opcodes, which find's
                // back-to-front search relies on.
                case Level::Region: region.opcodes.push_back (std::move (op)); break;
                case Level::Curve: curve.push_back (std::move (op)); break;
                case Level::Ignored: break;
            }
        }

        // At each '$' the defines are tried longest first, and any other character is copied
        // unchanged. An inserted value is not scanned again, because its own $NAMEs were replaced
        // when it was defined. Example: with $A=1 and $AB=2, "$AB$A" becomes "21".
        std::string substitute (const std::string& text) const
        {
            if (defines.empty() || text.find ('$') == std::string::npos)
                return text;
            std::string out;
            for (size_t i = 0; i < text.size();)
            {
                bool replaced = false;
                // One token grows no further than this (a line full of long $NAMEs).
                if (out.size() > (1u << 20))
                {
                    out.append (text, i, std::string::npos);
                    break;
                }
                if (text[i] == '$')
                    for (const auto& [name, value] : defines)
                        if (text.compare (i, name.size(), name) == 0)
                        {
                            out += value;
                            i += name.size();
                            replaced = true;
                            break;
                        }
                if (! replaced)
                    out += text[i++];
            }
            return out;
        }

        // An absolute name is used as it is. Otherwise the file beside the includer is tried, then
        // beside the root file; when neither exists, the path beside the includer is returned so
        // that the error names it.
        std::string resolveInclude (const std::string& includer, std::string name) const
        {
            std::replace (name.begin(), name.end(), '\\', '/');
            if (! name.empty() && name[0] == '/')
                return name;
            const fs::path besideIncluder = fs::path (includer).parent_path() / name;
            std::error_code ec;
            if (fs::exists (besideIncluder, ec))
                return besideIncluder.lexically_normal().string();
            const fs::path besideRoot = fs::path (rootPath).parent_path() / name;
            if (fs::exists (besideRoot, ec))
                return besideRoot.lexically_normal().string();
            return besideIncluder.lexically_normal().string();
        }

        // The word must end at the line's end, at white space or at a quote: `#include"a.sfz"`
        // matches, "#includes" does not.
        static bool startsWord (const std::string& line, size_t at, const char* word)
        {
            const size_t n = std::strlen (word);
            return line.compare (at, n, word) == 0 && (at + n >= line.size() || std::isspace ((unsigned char) line[at + n]) || line[at + n] == '"');
        }

        // Where something that is not part of a value starts at `k` (after white
        // space): a header, "name=" or a directive.
        static bool tokenStartsAt (const std::string& line, size_t k)
        {
            // Decides whether white space inside a value ends it. In "sample=My File.wav" the word
            // "File.wav" has no '=' and stays in the value, while in "sample=a b=c" the value is
            // "a".
            const size_t n = line.size();
            if (k >= n)
                return false;
            if (line[k] == '<')
                return true;
            if (startsWord (line, k, "#define") || startsWord (line, k, "#include"))
                return true;
            size_t m = k;
            while (m < n && isNameChar (line[m]))
                ++m;
            return m > k && m < n && line[m] == '=';
        }

        // A value runs from `from` up to the white space before the next header,
        // "name=" or directive, or up to a header right after it.
        static size_t valueEnd (const std::string& line, size_t from)
        {
            const size_t n = line.size();
            for (size_t j = from; j < n; ++j)
            {
                // A header right after a value ends it even without a space: in "key=60<region>"
                // the value is "60".
                if (line[j] == '<' && isHeaderAt (line, j))
                    return j;
                if (std::isspace ((unsigned char) line[j]))
                {
                    size_t k = j;
                    while (k < n && std::isspace ((unsigned char) line[k]))
                        ++k;
                    if (tokenStartsAt (line, k))
                        return j;
                    // Skips the whole white-space run; the loop's own ++j then lands on its first
                    // non-space character.
                    j = k - 1;
                }
            }
            return n;
        }

        // "#define $NAME value" from `at` (just past "#define"); returns where the
        // line goes on.
        size_t define (const std::string& line, size_t at)
        {
            // The name runs up to the first white space and the value up to valueEnd, so a line
            // may go on with further opcodes after the define.
            const size_t n = line.size();
            while (at < n && std::isspace ((unsigned char) line[at]))
                ++at;
            size_t nameEnd = at;
            while (nameEnd < n && ! std::isspace ((unsigned char) line[nameEnd]))
                ++nameEnd;
            const std::string name = line.substr (at, nameEnd - at);
            const size_t end = valueEnd (line, nameEnd);
            // A name must start with '$' and have at least one more character.
            if (name.size() < 2 || name[0] != '$')
            {
                warnings.add ("#define without a $NAME ignored");
                return end;
            }
            // $NAMEs in the value are replaced now; a value defined from itself again
            // and again would double each time, so values are cut at a length.
            std::string value = trim (substitute (line.substr (nameEnd, end - nameEnd)));
            if (value.size() > sfzDefineLengthLimit)
            {
                warnings.add ("#define value longer than " + std::to_string (sfzDefineLengthLimit) + " characters cut");
                value.resize (sfzDefineLengthLimit);
            }
            auto it = std::find_if (defines.begin(), defines.end(), [&] (const auto& d) { return d.first == name; });
            // Redefining a name replaces its value in place; the list is re-sorted after each
            // define to keep longest names first.
            if (it != defines.end())
                it->second = value;
            else
                defines.emplace_back (name, value);
            std::stable_sort (defines.begin(), defines.end(),
                              [] (const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
            return end;
        }

        // "#include "file"" from `at` (just past "#include"); false on a failure,
        // else `next` is where the line goes on.
        bool include (const std::string& line, size_t at, const std::string& file, int lineNumber, size_t& next)
        {
            // The file name must be in double quotes and must not be empty.
            const auto open = line.find_first_not_of (" \t", at);
            const auto close = (open == std::string::npos || line[open] != '"') ? std::string::npos : line.find ('"', open + 1);
            if (close == std::string::npos || close == open + 1)
                return fail (file, lineNumber, "#include needs a file name in double quotes");
            // Set before parsing the file so that, on success, tokens resumes after the closing
            // quote.
            next = close + 1;
            const std::string target = resolveInclude (file, substitute (line.substr (open + 1, close - open - 1)));
            // The stack holds the files now being parsed, so a file including itself directly or
            // through others fails instead of recursing without end.
            if (std::find (includeStack.begin(), includeStack.end(), target) != includeStack.end())
                return fail (file, lineNumber, "#include cycle: " + target + " includes itself");
            if ((int) includeStack.size() > sfzIncludeDepthLimit)
                return fail (file, lineNumber, "#include nested more than " + std::to_string (sfzIncludeDepthLimit) + " levels deep");
            std::string text;
            // An empty loader cannot open any include, so each #include then fails with "not
            // found".
            if (! loader || ! loader (target, text))
                return fail (file, lineNumber, "#include file not found: " + target);
            return parse (text, target);
        }

        // One line without comments.
        bool tokens (const std::string& line, const std::string& file, int lineNumber)
        {
            size_t i = 0;
            const size_t n = line.size();
            while (i < n)
            {
                while (i < n && std::isspace ((unsigned char) line[i]))
                    ++i;
                if (i >= n)
                    break;
                // An unknown directive is warned about and the rest of its line is dropped.
                if (line[i] == '#')
                {
                    sawStructure = true;
                    if (startsWord (line, i, "#define"))
                    {
                        i = define (line, i + 7);
                        continue;
                    }
                    if (startsWord (line, i, "#include"))
                    {
                        if (! include (line, i + 8, file, lineNumber, i))
                            return false;
                        continue;
                    }
                    warnings.add ("preprocessor directive " + line.substr (i, line.find_first_of (" \t", i) - i) + " not supported");
                    return true;
                }
                if (line[i] == '<')
                {
                    const auto close = line.find ('>', i);
                    if (close == std::string::npos)
                    {
                        // A '<' without a '>' on the same line makes the rest of the line stray
                        // text.
                        garbage (line.substr (i), file, lineNumber);
                        return true;
                    }
                    // Header names are trimmed and lowercased, so "< Region >" opens a region.
                    header (lowerCase (trim (line.substr (i + 1, close - i - 1))), file, lineNumber);
                    i = close + 1;
                    continue;
                }
                size_t nameEnd = i;
                while (nameEnd < n && isNameChar (line[nameEnd]))
                    ++nameEnd;
                // Text without "name=" is taken one word at a time, so a single stray word does
                // not drop the rest of the line.
                if (nameEnd == i || nameEnd >= n || line[nameEnd] != '=')
                {
                    size_t wordEnd = i;
                    while (wordEnd < n && ! std::isspace ((unsigned char) line[wordEnd]))
                        ++wordEnd;
                    garbage (line.substr (i, wordEnd - i), file, lineNumber);
                    i = wordEnd;
                    continue;
                }
                const size_t valueStart = nameEnd + 1;
                const size_t end = valueEnd (line, valueStart);
                SfzOpcode op;
                // Names are substituted and lowercased, while values keep their letter case
                // (sample paths can depend on it) and are only trimmed.
                op.name = lowerCase (substitute (line.substr (i, nameEnd - i)));
                op.value = trim (substitute (line.substr (valueStart, end - valueStart)));
                op.file = file;
                op.line = lineNumber;
                opcode (std::move (op));
                i = end;
            }
            return true;
        }

        // Text that is neither a header, an opcode nor a directive: a counted warning.
        // A file made of nothing else is not SFZ (see parseSfzText).
        void garbage (const std::string& word, const std::string& file, int lineNumber)
        {
            // Only the first stray text is kept for the error, cut to 40 characters; every
            // occurrence still adds a warning.
            if (firstGarbage.empty())
                firstGarbage = file + ":" + std::to_string (lineNumber) + ": not an SFZ file (found \"" + word.substr (0, 40)
                               + "\" where a <header> or opcode=value belongs)";
            warnings.add ("text that is neither a header nor an opcode ignored");
        }

        bool parse (const std::string& text, const std::string& file)
        {
            // A NUL byte marks a binary file, which is refused before any line is read.
            if (text.find ('\0') != std::string::npos)
                return fail (file, 1, "not an SFZ file (it holds binary data)");
            includeStack.push_back (file);
            bool inBlockComment = false;
            int lineNumber = 0;
            size_t pos = 0;
            // "<=" lets a last line without a newline be read; a text ending in '\n' gives one
            // empty line more, which tokens skips.
            while (pos <= text.size())
            {
                size_t end = text.find ('\n', pos);
                if (end == std::string::npos)
                    end = text.size();
                std::string raw = text.substr (pos, end - pos);
                pos = end + 1;
                ++lineNumber;
                // Removes the '\r' of CRLF line ends so it never reaches a value.
                if (! raw.empty() && raw.back() == '\r')
                    raw.pop_back();

                // Comments out.
                std::string line;
                for (size_t i = 0; i < raw.size(); ++i)
                {
                    // inBlockComment is local to this call, so a block comment runs across lines
                    // of one file but never into an including or included one.
                    if (inBlockComment)
                    {
                        if (raw.compare (i, 2, "*/") == 0)
                            inBlockComment = false, ++i;
                        continue;
                    }
                    if (raw.compare (i, 2, "/*") == 0)
                    {
                        inBlockComment = true;
                        ++i;
                        // The comment becomes a space so tokens on either side of it stay apart.
                        line += ' ';
                        continue;
                    }
                    if (raw.compare (i, 2, "//") == 0)
                        break;
                    line += raw[i];
                }
                if (! tokens (line, file, lineNumber))
                    return false;
            }
            includeStack.pop_back();
            return true;
        }
    };
}

bool parseSfzText (const std::string& text, const std::string& path, const SfzFileLoader& loader, SfzDocument& document,
                   Warnings& warnings, std::string& error)
{
    // The document is reset first, so nothing from an earlier parse remains; on a parse failure it
    // keeps whatever was read up to that point.
    document = SfzDocument {};
    Parser parser (loader, document, warnings, error, path);
    if (! parser.parse (text, path))
        return false;
    // The last region and curve have no header after them to close them, so they are stored here.
    parser.endRegion();
    parser.endCurve();
    // A file of nothing but stray text, with no header, opcode or directive at all, is reported as
    // "not an SFZ file"; otherwise an empty result gets the "no <region>" error.
    if (document.regions.empty() && ! parser.firstGarbage.empty() && ! parser.sawStructure)
    {
        error = parser.firstGarbage;
        return false;
    }
    if (document.regions.empty())
    {
        error = path + ": no <region> in the file";
        return false;
    }
    return true;
}

bool parseSfzFile (const std::string& path, SfzDocument& document, Warnings& warnings, std::string& error)
{
    std::string text;
    if (! readTextFile (path, text))
    {
        error = path + ": cannot read the file";
        return false;
    }
    // readTextFile reads the root file and also serves as the loader for every #include, so
    // included files have the same 64 MiB limit.
    return parseSfzText (text, path, readTextFile, document, warnings, error);
}

} // namespace hwimport
