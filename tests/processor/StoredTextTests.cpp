// Text from instrument files and state blocks: decoded within its bytes, so that a
// malformed sequence at the end is never read past, and readable when it is Latin-1.

#include "CPlayerGUI.h"
#include "CStoredText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST (StoredText, DecodesUtf8AndTakesEveryOtherByteAsLatin1)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::u32string expected;
    };
    const std::vector<Case> cases {
        { "ASCII", "Piano", U"Piano" },
        { "two, three and four byte sequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9", U"\u00e9\u20ac\U0001F3B9" },
        { "Latin-1 from an older writer", "Fl\xfcgel", U"Fl\u00fcgel" },
        { "lead byte of four at the very end", "ab\xf0", U"ab\u00f0" },
        { "lead byte 0xff at the end", "x\xff", U"x\u00ff" },
        { "sequence cut by the end", "x\xe2\x82", U"x\u00e2\u0082" },
        { "sequence cut by a NUL", std::string ("x\xe2\0\x82", 4), U"x\u00e2" },
        { "overlong form of '/'", "\xc0\xaf", U"\u00c0\u00af" },
        { "surrogate", "\xed\xa0\x80", U"\u00ed\u00a0\u0080" },
        { "past U+10FFFF", "\xf4\x90\x80\x80", U"\u00f4\u0090\u0080\u0080" },
        { "stray continuation byte", "a\x80z", U"a\u0080z" },
        { "empty", "", U"" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Exactly the bytes, in a buffer of their own, so AddressSanitizer sees any
        // read past them.
        std::vector<char> exact (c.bytes.begin(), c.bytes.end());
        const auto text = textFromStoredBytes (exact.data(), exact.size());
        std::u32string got;
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            got.push_back ((char32_t) *p);
        EXPECT_EQ (got, c.expected);
    }
    EXPECT_TRUE (textFromStoredBytes (nullptr, 4).isEmpty());
}

// A layout ending in the lead byte of a sequence (found by the layout fuzzer: JUCE's
// XML parser read past the end of the text) parses within its bytes.
TEST (StoredText, LayoutEndingInsideASequenceParsesWithinItsBytes)
{
    const std::string stored = "<player width=\"20\" height=\"10\"><label 8=\"a\xf0\"/></player>\xff\xff";
    std::vector<char> exact (stored.begin(), stored.end());
    // JUCE's parser ignores what follows the root element.
    const auto layout = layout::parse (textFromStoredBytes (exact.data(), exact.size()));
    ASSERT_NE (layout, nullptr);
    ASSERT_NE (layout->getChildElement (0), nullptr);
    EXPECT_EQ (layout->getChildElement (0)->getStringAttribute ("8"), juce::String (juce::CharPointer_UTF32 (L"a\u00f0")));
}
