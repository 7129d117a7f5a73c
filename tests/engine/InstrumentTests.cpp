/*
 * Checks that a new instrument starts with one group, "Default Group", which is both the current
 * group and the only active one, and with a default layout of fixed length.
 */
#include "Conversions.h"
#include "KInstrument.h"
#include <gtest/gtest.h>

TEST (Instrument, NewInstrumentHasDefaultGroup)
{
    KInstrument instrument;
    ASSERT_EQ (instrument.groups.size(), 1u);
    EXPECT_EQ (instrument.groups[0]->name, "Default Group");
    EXPECT_EQ (instrument.currentGroup, instrument.groups[0].get());
    ASSERT_EQ (instrument.activeGroups.size(), 1u);
    // The exact length pins the default layout text, so any change to that text must update this
    // count.
    EXPECT_EQ (std::string (KInstrument::defaultLayoutXml()).size(), 1036u);
}
