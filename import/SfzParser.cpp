#include "SfzParser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace hwimport
{

const SfzOpcode* SfzRegion::find (const std::string& name) const
{
    for (auto it = opcodes.rbegin(); it != opcodes.rend(); ++it)
        if (it->name == name)
            return &*it;
    return nullptr;
}

bool readTextFile (const std::string& path, std::string& text)
{
    std::error_code ec;
    if (! fs::is_regular_file (path, ec))
        return false;
    const auto size = fs::file_size (path, ec);
    if (ec || size > (64u << 20))
        return false;
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    text.assign ((size_t) size, '\0');
    in.read (text.data(), (std::streamsize) size);
    text.resize ((size_t) in.gcount());
    return true;
}

namespace
{
    enum class Level { None, Control, Global, Master, Group, Region, Ignored };

    // "<name>" starts at `at`: a header, which ends any value before it.
    bool isHeaderAt (const std::string& line, size_t at)
    {
        size_t k = at + 1;
        while (k < line.size() && std::isalpha ((unsigned char) line[k]))
            ++k;
        return k > at + 1 && k < line.size() && line[k] == '>';
    }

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
        bool sawStructure = false;   // a header or an opcode was read
        std::vector<SfzOpcode> global, master, group;
        SfzRegion region;
        bool inRegion = false;
        std::string defaultPath;
        int noteOffset = 0, octaveOffset = 0;
        std::vector<std::pair<std::string, std::string>> defines; // longest names first
        std::vector<std::string> includeStack;

        bool fail (const std::string& file, int line, const std::string& what)
        {
            error = file + ":" + std::to_string (line) + ": " + what;
            return false;
        }

        void endRegion()
        {
            if (inRegion)
                document.regions.push_back (std::move (region));
            region = SfzRegion {};
            inRegion = false;
        }

        void header (const std::string& name, const std::string& file, int line)
        {
            endRegion();
            sawStructure = true;
            if (name == "control") level = Level::Control;
            else if (name == "global") { level = Level::Global; global.clear(); master.clear(); group.clear(); }
            else if (name == "master") { level = Level::Master; master.clear(); group.clear(); }
            else if (name == "group") { level = Level::Group; group.clear(); }
            else if (name == "region")
            {
                level = Level::Region;
                inRegion = true;
                region.file = file;
                region.line = line;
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
            else if (op.name.rfind ("set_cc", 0) == 0)
            {
                const auto cc = parseNumber (op.name.substr (6));
                const auto v = parseNumber (op.value);
                if (cc && v && *cc >= 0 && *cc < 128)
                    document.initialControllers[(size_t) *cc] = (int) std::clamp (*v, 0.0, 127.0);
                else
                    warnings.add ("opcode " + op.name + " not understood");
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
                case Level::Region: region.opcodes.push_back (std::move (op)); break;
                case Level::Ignored: break;
            }
        }

        std::string substitute (const std::string& line) const
        {
            if (defines.empty() || line.find ('$') == std::string::npos)
                return line;
            std::string out;
            for (size_t i = 0; i < line.size();)
            {
                bool replaced = false;
                if (line[i] == '$')
                    for (const auto& [name, value] : defines)
                        if (line.compare (i, name.size(), name) == 0)
                        {
                            out += value;
                            i += name.size();
                            replaced = true;
                            break;
                        }
                if (! replaced)
                    out += line[i++];
            }
            return out;
        }

        std::string resolveInclude (const std::string& includer, std::string name) const
        {
            std::replace (name.begin(), name.end(), '\\', '/');
            if (! name.empty() && name[0] == '/')
                return name;
            const fs::path besideIncluder = fs::path (includer).parent_path() / name;
            std::string text;
            std::error_code ec;
            if (fs::exists (besideIncluder, ec))
                return besideIncluder.lexically_normal().string();
            const fs::path besideRoot = fs::path (rootPath).parent_path() / name;
            if (fs::exists (besideRoot, ec))
                return besideRoot.lexically_normal().string();
            return besideIncluder.lexically_normal().string();
        }

        bool directive (const std::string& line, const std::string& file, int lineNumber)
        {
            if (line.rfind ("#define", 0) == 0)
            {
                std::string rest = trim (line.substr (7));
                size_t nameEnd = 0;
                while (nameEnd < rest.size() && ! std::isspace ((unsigned char) rest[nameEnd]))
                    ++nameEnd;
                const std::string name = rest.substr (0, nameEnd);
                if (name.size() < 2 || name[0] != '$')
                {
                    warnings.add ("#define without a $NAME ignored");
                    return true;
                }
                const std::string value = trim (rest.substr (nameEnd));
                auto it = std::find_if (defines.begin(), defines.end(), [&] (const auto& d) { return d.first == name; });
                if (it != defines.end())
                    it->second = value;
                else
                    defines.emplace_back (name, value);
                std::stable_sort (defines.begin(), defines.end(),
                                  [] (const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
                return true;
            }
            if (line.rfind ("#include", 0) == 0)
            {
                const std::string rest = trim (line.substr (8));
                const auto open = rest.find ('"');
                const auto close = open == std::string::npos ? std::string::npos : rest.find ('"', open + 1);
                if (close == std::string::npos || close == open + 1)
                    return fail (file, lineNumber, "#include needs a file name in double quotes");
                const std::string target = resolveInclude (file, rest.substr (open + 1, close - open - 1));
                if (std::find (includeStack.begin(), includeStack.end(), target) != includeStack.end())
                    return fail (file, lineNumber, "#include cycle: " + target + " includes itself");
                if ((int) includeStack.size() > sfzIncludeDepthLimit)
                    return fail (file, lineNumber, "#include nested more than " + std::to_string (sfzIncludeDepthLimit) + " levels deep");
                std::string text;
                if (! loader || ! loader (target, text))
                    return fail (file, lineNumber, "#include file not found: " + target);
                return parse (text, target);
            }
            warnings.add ("preprocessor directive " + line.substr (0, line.find_first_of (" \t")) + " not supported");
            return true;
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
                if (line[i] == '<')
                {
                    const auto close = line.find ('>', i);
                    if (close == std::string::npos)
                        return garbage (line.substr (i), file, lineNumber);
                    header (lowerCase (trim (line.substr (i + 1, close - i - 1))), file, lineNumber);
                    i = close + 1;
                    continue;
                }
                size_t nameEnd = i;
                while (nameEnd < n && isNameChar (line[nameEnd]))
                    ++nameEnd;
                if (nameEnd == i || nameEnd >= n || line[nameEnd] != '=')
                {
                    size_t wordEnd = i;
                    while (wordEnd < n && ! std::isspace ((unsigned char) line[wordEnd]))
                        ++wordEnd;
                    if (! garbage (line.substr (i, wordEnd - i), file, lineNumber))
                        return false;
                    i = wordEnd;
                    continue;
                }
                // The value runs up to the white space before the next "name=" or "<".
                size_t valueStart = nameEnd + 1;
                size_t valueEnd = n;
                for (size_t j = valueStart; j < n; ++j)
                {
                    if (line[j] == '<' && isHeaderAt (line, j))
                    {
                        valueEnd = j;
                        break;
                    }
                    if (std::isspace ((unsigned char) line[j]))
                    {
                        size_t k = j;
                        while (k < n && std::isspace ((unsigned char) line[k]))
                            ++k;
                        size_t m = k;
                        while (m < n && isNameChar (line[m]))
                            ++m;
                        if ((m > k && m < n && line[m] == '=') || (k < n && line[k] == '<'))
                        {
                            valueEnd = j;
                            break;
                        }
                        j = k - 1;
                    }
                }
                SfzOpcode op;
                op.name = lowerCase (line.substr (i, nameEnd - i));
                op.value = trim (line.substr (valueStart, valueEnd - valueStart));
                op.file = file;
                op.line = lineNumber;
                opcode (std::move (op));
                i = valueEnd;
            }
            return true;
        }

        bool garbage (const std::string& word, const std::string& file, int lineNumber)
        {
            if (! sawStructure)
                return fail (file, lineNumber, "not an SFZ file (found \"" + word.substr (0, 40) + "\" where a <header> or opcode=value belongs)");
            warnings.add ("text that is neither a header nor an opcode ignored");
            return true;
        }

        bool parse (const std::string& text, const std::string& file)
        {
            if (text.find ('\0') != std::string::npos)
                return fail (file, 1, "not an SFZ file (it holds binary data)");
            includeStack.push_back (file);
            bool inBlockComment = false;
            int lineNumber = 0;
            size_t pos = 0;
            while (pos <= text.size())
            {
                size_t end = text.find ('\n', pos);
                if (end == std::string::npos)
                    end = text.size();
                std::string raw = text.substr (pos, end - pos);
                pos = end + 1;
                ++lineNumber;
                if (! raw.empty() && raw.back() == '\r')
                    raw.pop_back();

                // Comments out.
                std::string line;
                for (size_t i = 0; i < raw.size(); ++i)
                {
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
                        line += ' ';
                        continue;
                    }
                    if (raw.compare (i, 2, "//") == 0)
                        break;
                    line += raw[i];
                }
                const std::string trimmed = trim (line);
                if (trimmed.empty())
                    continue;
                if (trimmed[0] == '#')
                {
                    if (! directive (trimmed, file, lineNumber))
                        return false;
                    sawStructure = true;
                    continue;
                }
                if (! tokens (substitute (line), file, lineNumber))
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
    document = SfzDocument {};
    Parser parser (loader, document, warnings, error, path);
    if (! parser.parse (text, path))
        return false;
    parser.endRegion();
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
    return parseSfzText (text, path, readTextFile, document, warnings, error);
}

} // namespace hwimport
