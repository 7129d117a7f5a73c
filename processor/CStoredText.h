#pragma once
// Text that comes from outside (instrument files, state blocks) as JUCE strings.
//
// JUCE reads UTF-8 trusting it: a string that ends inside a malformed sequence (a lead
// byte announcing continuation bytes that are not there) is read past its end by the
// string and XML classes. Stored text is therefore decoded here, within its bytes:
// well-formed UTF-8 as such, and every byte that does not begin a well-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included) as the Latin-1
// character of that value, which is what older writers put there, so such names stay
// readable. The text ends at the first NUL or after `size` bytes.

#include <JuceHeader.h>

#include <cstddef>
#include <vector>

inline juce::String textFromStoredBytes (const char* bytes, size_t size)
{
    if (bytes == nullptr)
        return {};
    const auto* p = reinterpret_cast<const unsigned char*> (bytes);
    std::vector<juce::juce_wchar> characters;
    characters.reserve (size + 1);
    size_t i = 0;
    while (i < size && p[i] != 0)
    {
        const unsigned char lead = p[i];
        int extra = 0;
        juce::uint32 value = lead, minimum = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, value = lead & 0x1fu, minimum = 0x80;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, value = lead & 0x0fu, minimum = 0x800;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, value = lead & 0x07u, minimum = 0x10000;

        bool wellFormed = lead < 0x80 || extra > 0;
        if (extra > 0)
        {
            if ((size_t) extra >= size - i)
                wellFormed = false;
            for (int k = 1; wellFormed && k <= extra; ++k)
            {
                if ((p[i + (size_t) k] & 0xc0u) != 0x80u)
                    wellFormed = false;
                else
                    value = (value << 6) | (p[i + (size_t) k] & 0x3fu);
            }
            if (wellFormed && (value < minimum || value > 0x10ffffu || (value >= 0xd800u && value <= 0xdfffu)))
                wellFormed = false;
        }
        if (wellFormed)
        {
            characters.push_back ((juce::juce_wchar) value);
            i += 1 + (size_t) extra;
        }
        else
        {
            characters.push_back ((juce::juce_wchar) lead);
            ++i;
        }
    }
    characters.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (characters.data()));
}

inline juce::String textFromStoredBytes (const std::string& text)
{
    return textFromStoredBytes (text.data(), text.size());
}
