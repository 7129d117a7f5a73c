// Decoding of pictures that come from instrument files. JUCE's own PNG and JPEG
// loaders, built against the system's libpng and libjpeg, return from their fatal
// error handlers (libpng then jumps into a stack frame that no longer exists), so a
// corrupt or truncated picture would crash the plug-in. These decoders use the
// libraries' own error recovery instead: any error abandons the picture.

#include "CPlayerGUI.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace
{
// ------------------------------------------------------------------------------------
struct PngSource
{
    // The bytes the decoder reads from; position counts how many have been handed to libpng and
    // never passes size.
    const juce::uint8* data = nullptr;
    size_t size = 0;
    size_t position = 0;
};

// libpng's read callback copies the next count bytes and advances position. A request for more
// than is left raises png_error, which lands in pngFailed: with size 100 and position 90, a
// request for 16 bytes fails instead of reading past the end.
void readPngBytes (png_structp png, png_bytep out, png_size_t count)
{
    auto* source = static_cast<PngSource*> (png_get_io_ptr (png));
    if (count > source->size - source->position)
        png_error (png, "truncated");
    std::memcpy (out, source->data + source->position, count);
    source->position += count;
}

// Error handler given to libpng: it jumps back to the setjmp in decodePng instead of returning, so
// libpng never carries on after an error.
void pngFailed (png_structp png, png_const_charp)
{
    png_longjmp (png, 1);
}
// Warnings are ignored; only errors stop the decode.
void pngWarning (png_structp, png_const_charp) {}

// Everything the decoder changes after setjmp lives behind one pointer that setjmp
// never sees change.
struct PngState
{
    PngSource source;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<juce::uint8> pixels;
    std::vector<png_bytep> rows;
    png_uint_32 width = 0, height = 0;
};

juce::Image decodePng (const juce::uint8* data, size_t size)
{
    // Freed by the unique_ptr on every return from this frame, including the one taken after a
    // jump.
    auto state = std::make_unique<PngState>();
    state->source = {data, size, 0};
    state->png = png_create_read_struct (PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
    // If either structure cannot be created, an empty image is returned before any jump target
    // exists.
    if (state->png == nullptr)
        return {};
    state->info = png_create_info_struct (state->png);
    if (state->info == nullptr)
    {
        png_destroy_read_struct (&state->png, nullptr, nullptr);
        return {};
    }
    // Every png_error from here on, including those this function raises itself, resumes here with
    // a non-zero result: the structures are destroyed and an empty image returned.
    if (setjmp (png_jmpbuf (state->png)))
    {
        png_destroy_read_struct (&state->png, &state->info, nullptr);
        return {};
    }

    auto* png = state->png;
    auto* info = state->info;
    png_set_read_fn (png, &state->source, readPngBytes);
    // libpng refuses a header whose width or height exceeds layout::maxImageSide while
    // png_read_info reads it.
    png_set_user_limits (png, layout::maxImageSide, layout::maxImageSide);
    png_read_info (png, info);

    int depth = 0, colourType = 0;
    png_get_IHDR (png, info, &state->width, &state->height, &depth, &colourType, nullptr, nullptr, nullptr);
    // Both sides can be within limits while their product is too many pixels; that is refused
    // through the same error path.
    if ((juce::int64) state->width * state->height > layout::maxImagePixels)
        png_error (png, "too large");

    // The transforms below turn every PNG colour type and depth into 8-bit RGBA: 16-bit samples
    // are cut to 8, palettes and low-depth greys widened, a tRNS chunk becomes alpha, grey becomes
    // RGB, and an opaque alpha byte is added where there is none.
    if (depth == 16)
        png_set_strip_16 (png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb (png);
    if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8 (png);
    if (png_get_valid (png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha (png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb (png);
    png_set_filler (png, 0xff, PNG_FILLER_AFTER);
    // Lets png_read_image run every pass of an interlaced image, so each row comes out complete.
    png_set_interlace_handling (png);
    png_read_update_info (png, info);

    // After the transforms each row must be exactly four bytes per pixel; any other layout is a
    // case the transforms did not cover, and the picture is abandoned rather than misread.
    const size_t rowBytes = png_get_rowbytes (png, info);
    if (rowBytes != (size_t) state->width * 4)
        png_error (png, "unexpected layout");
    // One contiguous buffer with a pointer into it for each row, as png_read_image expects.
    state->pixels.resize (rowBytes * state->height);
    state->rows.resize (state->height);
    for (png_uint_32 y = 0; y < state->height; ++y)
        state->rows[y] = state->pixels.data() + rowBytes * y;
    png_read_image (png, state->rows.data());
    // The read structures go as soon as the pixels are in; the copy below needs only the buffer.
    png_destroy_read_struct (&state->png, &state->info, nullptr);

    const int w = (int) state->width, h = (int) state->height;
    // JUCE's ARGB images hold premultiplied pixels, so each RGBA source pixel is reordered into
    // ARGB and then premultiplied: a half-transparent pure red (255, 0, 0, 128) is stored with its
    // red scaled down to about 128.
    juce::Image image (juce::Image::ARGB, w, h, false);
    juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < h; ++y)
    {
        const juce::uint8* src = state->rows[(size_t) y];
        for (int x = 0; x < w; ++x, src += 4)
        {
            auto* pixel = reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y));
            pixel->setARGB (src[3], src[0], src[1], src[2]);
            pixel->premultiply();
        }
    }
    return image;
}

// ------------------------------------------------------------------------------------
struct JpegErrors
{
    // The error manager must be the first member, so the pointer libjpeg passes to jpegFailed can
    // be cast back to the whole struct to reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's error_exit, which would otherwise end the process, with a jump back to the
// setjmp in decodeJpeg.
void jpegFailed (j_common_ptr info)
{
    std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->jump, 1);
}
// Message output is silenced; warnings do not stop the decode.
void jpegQuiet (j_common_ptr) {}
void jpegQuietLevel (j_common_ptr, int) {}

struct JpegState
{
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    std::vector<juce::uint8> row;
    juce::Image image;
};

juce::Image decodeJpeg (const juce::uint8* data, size_t size)
{
    // The decompressor, error manager, row buffer and image live on the heap, so after a jump they
    // hold the values last written to them.
    auto state = std::make_unique<JpegState>();
    auto& info = state->info;
    info.err = jpeg_std_error (&state->errors.manager);
    state->errors.manager.error_exit = jpegFailed;
    state->errors.manager.output_message = jpegQuiet;
    state->errors.manager.emit_message = jpegQuietLevel;
    // Any libjpeg error, and each explicit jpegFailed call below, resumes here: the decompressor
    // is destroyed and an empty image returned.
    if (setjmp (state->errors.jump))
    {
        jpeg_destroy_decompress (&state->info);
        return {};
    }
    jpeg_create_decompress (&info);
    // Reads straight from the caller's bytes, which must stay valid until this function returns.
    jpeg_mem_src (&info, data, (unsigned long) size);
    jpeg_read_header (&info, TRUE);
    // The header's size is checked against the same side and pixel limits as PNG pictures before
    // any pixel memory is taken.
    if (info.image_width > (JDIMENSION) layout::maxImageSide || info.image_height > (JDIMENSION) layout::maxImageSide || (juce::int64) info.image_width * info.image_height > layout::maxImagePixels)
        jpegFailed ((j_common_ptr) &info);
    // libjpeg is asked to convert the decoded colours to RGB; if the output still does not have
    // three components per pixel, the picture is abandoned.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress (&info);
    if (info.output_components != 3)
        jpegFailed ((j_common_ptr) &info);

    const int w = (int) info.output_width, h = (int) info.output_height;
    // An RGB image written with full alpha per pixel; the row buffer holds one decoded line of
    // three bytes per pixel.
    state->image = juce::Image (juce::Image::RGB, w, h, false);
    state->row.resize ((size_t) w * 3);
    {
        // The bitmap access is scoped so that it ends before the decompressor is finished and the
        // image returned.
        juce::Image::BitmapData bitmap (state->image, juce::Image::BitmapData::writeOnly);
        while (info.output_scanline < info.output_height)
        {
            // The row index is taken before reading, because jpeg_read_scanlines advances
            // output_scanline past the line it delivers.
            const int y = (int) info.output_scanline;
            JSAMPROW row = state->row.data();
            jpeg_read_scanlines (&info, &row, 1);
            const juce::uint8* src = state->row.data();
            for (int x = 0; x < w; ++x, src += 3)
                reinterpret_cast<juce::PixelRGB*> (bitmap.getPixelPointer (x, y))->setARGB (255, src[0], src[1], src[2]);
        }
    }
    jpeg_finish_decompress (&info);
    jpeg_destroy_decompress (&info);
    return state->image;
}
} // namespace

// ------------------------------------------------------------------------------------
juce::Image layout::decodeImageBytes (const void* data, size_t size)
{
    // The size comes from readImageSize first; if that fails, or either side is below 1 or above
    // maxImageSide, or the area exceeds maxImagePixels, no decoder runs.
    int width = 0, height = 0;
    if (!readImageSize (data, size, width, height))
        return {};
    if (width < 1 || height < 1 || width > maxImageSide || height > maxImageSide || (juce::int64) width * height > maxImagePixels)
        return {};

    const auto* bytes = static_cast<const juce::uint8*> (data);
    // The first byte picks the decoder: 0x89 opens the PNG signature and 0xff the JPEG start
    // marker; any other first byte goes to JUCE's GIF decoder.
    if (bytes[0] == 0x89)
        return decodePng (bytes, size);
    if (bytes[0] == 0xff)
        return decodeJpeg (bytes, size);
    // The stream wraps the caller's bytes without copying them and lives only for this call.
    return juce::GIFImageFormat().decodeImage (*std::make_unique<juce::MemoryInputStream> (data, size, false));
}
