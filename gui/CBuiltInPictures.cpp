/*
 * Maps each BuiltInPicture value to its PNG bytes compiled into HearthwoodPictures and returns
 * them decoded through JUCE's ImageCache, which keys its cached images on the address of those
 * bytes.
 */
#include "CBuiltInPictures.h"
#include "HearthwoodPictures.h"

juce::Image getBuiltInPicture (BuiltInPicture which)
{
    switch (which)
    {
        case BuiltInPicture::button:
            return juce::ImageCache::getFromMemory (HearthwoodPictures::button_png, HearthwoodPictures::button_pngSize);
        case BuiltInPicture::fader:
            return juce::ImageCache::getFromMemory (HearthwoodPictures::fader_png, HearthwoodPictures::fader_pngSize);
        case BuiltInPicture::meter:
            return juce::ImageCache::getFromMemory (HearthwoodPictures::meter_png, HearthwoodPictures::meter_pngSize);
        case BuiltInPicture::vu:
            return juce::ImageCache::getFromMemory (HearthwoodPictures::vu_png, HearthwoodPictures::vu_pngSize);
        case BuiltInPicture::panel:
            return juce::ImageCache::getFromMemory (HearthwoodPictures::panel_png, HearthwoodPictures::panel_pngSize);
    }
    // A value outside the listed cases gives a null image.
    return {};
}
