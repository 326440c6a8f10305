/*
 * Writes picture files and coded byte streams for tests. PNG and JPEG go through libpng and
 * libjpeg, TIFF pages of many layouts go through libtiff, and DNG and CR2 raw files are built
 * partly by hand. A spec's samples or values pass through packRow or packValues into strips or
 * tiles, which libtiff then encodes. For blank and noisy pictures, one strip is coded in a scratch
 * file at the target path, its coded bytes are read back, and those bytes are written raw into
 * every strip of the final file there. Lossless JPEG streams are built bit by bit with BitWriter
 * and stored as DNG strips or tiles, and little-endian TIFF directories are laid out byte by byte
 * for the CR2 file.
 */
#include "support/ImageFiles.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <jpeglib.h>
#include <memory>
#include <png.h>
#include <random>
#include <stdexcept>
#include <tiffio.h>
#include <type_traits>

namespace quintarvel::test {

namespace {

struct FileCloser {
    // Lets unique_ptr close the stream when it leaves scope, also when a later step throws.
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openForWriting(const std::filesystem::path &path) {
    // Binary mode, so bytes reach the file unchanged; a failed open throws, so callers get either
    // an open file or an exception.
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
    return f;
}

TIFF *openTiffForWriting(const std::filesystem::path &path, const char *mode = "w") {
    // `mode` goes to libtiff as is: callers pass "wb" or "wl" to fix big- or little-endian byte
    // order, and the default "w" leaves the order to libtiff.
    TIFF *tif = TIFFOpen(path.c_str(), mode);
    if (!tif)
        throw std::runtime_error("cannot write " + path.string());
    return tif;
}

// The fields of a one-sample, 16-bit picture of this size.
void setSixteenBitGreyFields(TIFF *tif, std::uint32_t width, std::uint32_t height) {
    // Photometric, compression and strip layout are left to each caller.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
}

// The fields of an 8-bit grey (one sample) or RGB (three) picture of this size, in strips under
// `compression` (WebP: lossless).
void setEightBitFields(TIFF *tif, std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                       std::uint16_t compression, std::uint32_t rowsPerStrip) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    // Three samples are RGB; any other count is written as min-is-black grey.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (compression == COMPRESSION_WEBP)
        TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
}

// Stores `strip(s)` as the coded bytes of each of the picture's strips s, and closes the file.
void writeRawStrips(TIFF *tif, const std::filesystem::path &path,
                    const std::function<const std::string &(std::uint32_t)> &strip) {
    // The strip count follows from the height and rows per strip already set, so those fields must
    // come before this call: 100 rows in strips of 32 give 4 strips.
    for (std::uint32_t s = 0, strips = TIFFNumberOfStrips(tif); s < strips; ++s) {
        const std::string &bytes = strip(s);
        // Raw writes store the bytes as already coded, so libtiff does not compress them again;
        // the const_cast is there because the call takes a non-const buffer.
        if (TIFFWriteRawStrip(tif, s, const_cast<char *>(bytes.data()), tmsize_t(bytes.size())) < 0)
            throw std::runtime_error("cannot write " + path.string());
    }
    // Closing the file also writes its directory, so callers must not use `tif` afterwards.
    TIFFClose(tif);
}

// One row of samples packed as stored: sub-byte samples first in the high bits, 16-bit
// samples big-endian (PNG) or in the machine's order (libtiff swaps when it needs to).
std::vector<std::uint8_t> packRow(const std::uint16_t *samples, std::size_t count, int bits,
                                  bool bigEndian16) {
    // Rounds the bit count up to whole bytes: five 1-bit samples take one byte, and three 4-bit
    // samples take two, with the last half left zero.
    std::vector<std::uint8_t> row((count * bits + 7) / 8, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t v = samples[i];
        if (bits == 16) {
            if (bigEndian16) {
                row[2 * i] = std::uint8_t(v >> 8);
                row[2 * i + 1] = std::uint8_t(v);
            } else {
                // memcpy avoids an unaligned 16-bit store into the byte vector.
                std::memcpy(&row[2 * i], &v, 2);
            }
        } else if (bits == 8) {
            row[i] = std::uint8_t(v);
        } else {
            // Sample i starts at bit i × bits from the left, and a shift of 8 − bits − bit % 8
            // puts it there within its byte. For 2-bit samples, sample 5 starts at bit 10: that is
            // byte 1, shifted left by 4. This works while a sample stays within one byte, as with
            // 1, 2 and 4 bits, and while each value fits in `bits`.
            const std::size_t bit = i * bits;
            row[bit / 8] |= std::uint8_t(v << (8 - bits - bit % 8));
        }
    }
    return row;
}

// The bits of `v` as a binary float narrower than `float` (sign, `exponentBits` of biased
// exponent, `fractionBits` of fraction): half precision is (5, 10), DNG's 24-bit float (7, 16).
std::uint32_t narrowFloatBits(double v, int exponentBits, int fractionBits) {
    // `ones` is the all-ones exponent, which is kept for infinities and NaNs; 5 exponent bits give
    // 31.
    const std::uint32_t ones = (1u << exponentBits) - 1;
    if (std::isnan(v))
        return ones << fractionBits | 1u << (fractionBits - 1);
    // The sign bit sits just above the exponent and fraction: bit 15 for half precision, bit 23
    // for the 24-bit float.
    const std::uint32_t sign = std::signbit(v) ? 1u << (exponentBits + fractionBits) : 0;
    v = std::fabs(v);
    if (std::isinf(v))
        return sign | ones << fractionBits;
    if (v == 0)
        return sign;
    // IEEE-style bias: 15 for 5 exponent bits, 63 for 7.
    const int bias = (1 << (exponentBits - 1)) - 1;
    int exponent = 0;
    std::frexp(v, &exponent); // v = m × 2^exponent, 1/2 <= m < 1
    // Below the smallest normal exponent the number is subnormal: no implicit leading one.
    const int biased = std::max(exponent - 1 + bias, 0);
    // Scales v so the fraction field's last bit weighs 1, using the value's own exponent for
    // normals and the smallest normal exponent 1 − bias for subnormals. In half precision, 1.5
    // gives frexp exponent 1, biased exponent 15 and 1.5 × 2^10 = 1536; dropping the implicit one
    // leaves 512, so the result is 15 << 10 | 512. The smallest subnormal, 2^−24, gives biased
    // exponent 0 and 2^−24 × 2^24 = 1.
    double fraction = std::ldexp(v, fractionBits - std::max(exponent - 1, 1 - bias));
    if (biased > 0)
        fraction -= double(1u << fractionBits);
    // Nothing is rounded: a value too large for the exponent, or with bits below the last fraction
    // bit, throws. Callers can therefore pass only values the narrow format stores exactly.
    if (biased >= int(ones) || fraction != std::floor(fraction))
        throw std::invalid_argument("no narrow float holds " + std::to_string(v) + " exactly");
    return sign | std::uint32_t(biased) << fractionBits | std::uint32_t(fraction);
}

template <class T> void store(std::uint8_t *at, T v) {
    // memcpy writes T's bytes in native order at any alignment.
    std::memcpy(at, &v, sizeof v);
}

// One row of `values` as stored (in the machine's order, which libtiff swaps when it needs to).
std::vector<std::uint8_t> packValues(const std::vector<double> &values, int bits,
                                     std::uint16_t format) {
    // `bits` must be a whole number of bytes; a row of n values takes n × bits / 8 bytes.
    const std::size_t size = std::size_t(bits) / 8;
    std::vector<std::uint8_t> row(values.size() * size);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        std::uint8_t *at = row.data() + i * size;
        // Half floats go through narrowFloatBits and are stored as one 16-bit word.
        if (format == SAMPLEFORMAT_IEEEFP && bits == 16) {
            store(at, std::uint16_t(narrowFloatBits(v, 5, 10)));
        } else if (format == SAMPLEFORMAT_IEEEFP && bits == 24) {
            // The 24-bit pattern is built in a 32-bit word whose top byte is zero. Its three
            // low-order bytes are the first three in little-endian memory and the last three in
            // big-endian memory, so the bytes stored stay in native order for libtiff.
            std::uint8_t bytes[4];
            store(bytes, narrowFloatBits(v, 7, 16));
            if constexpr (std::endian::native == std::endian::little)
                std::memcpy(at, bytes, 3);
            else
                std::memcpy(at, bytes + 1, 3);
        } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
            store(at, float(v));
        } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
            store(at, v);
        } else if (bits == 8 || bits == 16 || bits == 32) {
            // Two's complement: the low bytes of either sign.
            const auto n = static_cast<std::int64_t>(v);
            if (bits == 8)
                store(at, std::uint8_t(n));
            else if (bits == 16)
                store(at, std::uint16_t(n));
            else
                store(at, std::uint32_t(n));
        } else {
            // Reached for integer widths other than 8, 16 and 32, and for float widths other than
            // 16, 24, 32 and 64.
            throw std::invalid_argument("no TIFF sample of " + std::to_string(bits) + " bits");
        }
    }
    return row;
}

} // namespace

void writePng(const std::filesystem::path &path, const PngSpec &picture) {
    FilePtr f = openForWriting(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point. The handler frees the write structures
    // and throws, and FilePtr still closes the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode " + path.string());
    }
    png_init_io(png, f.get());
    png_set_compression_level(png, picture.compressionLevel);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // Groups the flat palette into RGB triples; one or two trailing bytes that make no full triple
    // are dropped, and an empty palette writes no PLTE chunk.
    for (std::size_t i = 0; i + 2 < picture.palette.size(); i += 3)
        palette.push_back({picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (!picture.transparency.empty())
        png_set_tRNS(png, info, picture.transparency.data(), int(picture.transparency.size()),
                     nullptr);
    // The header and palette chunks must be written before any row.
    png_write_info(png, info);
    // Channels follow from the colour type set in IHDR, and they give the number of entries per
    // pixel in `samples`.
    const int channels = png_get_channels(png, info);
    // With no samples, every row is written as zeros, one row at a time; png_get_rowbytes gives
    // the packed size of a row.
    if (picture.samples.empty()) {
        // Pictures of gigabytes cost one row here.
        const std::vector<std::uint8_t> zeros(png_get_rowbytes(png, info));
        for (int y = 0; y < picture.height; ++y)
            png_write_row(png, zeros.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return;
    }
    std::vector<std::vector<std::uint8_t>> rows;
    // `samples` holds one 16-bit slot per sample, row after row, whatever the bit depth. perRow is
    // the slot count of one row: 10 pixels of RGB give 30.
    const std::size_t perRow = std::size_t(picture.width) * channels;
    for (int y = 0; y < picture.height; ++y)
        rows.push_back(
            packRow(picture.samples.data() + y * perRow, perRow, picture.bitDepth, true));
    std::vector<png_bytep> pointers;
    for (auto &row : rows)
        pointers.push_back(row.data());
    // png_write_image takes one pointer per row; `rows` owns those bytes and must live until the
    // call returns.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

std::string jpegBytes(const JpegSpec &picture) {
    jpeg_compress_struct jpeg{};
    // Zero-initialised structs, with the error manager attached before jpeg_create_compress as
    // libjpeg requires.
    jpeg_error_mgr errors{};
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    // Compressed bytes go to a buffer that libjpeg allocates and grows; `bytes` and `size`
    // describe it once compression has finished.
    jpeg_mem_dest(&jpeg, &bytes, &size);
    jpeg.image_width = JDIMENSION(picture.width);
    jpeg.image_height = JDIMENSION(picture.height);
    jpeg.input_components = picture.components;
    // The component count picks the input colour space: 1 is grey, 4 is CMYK, and anything else is
    // RGB.
    jpeg.in_color_space = picture.components == 1   ? JCS_GRAYSCALE
                          : picture.components == 4 ? JCS_CMYK
                                                    : JCS_RGB;
    // The defaults depend on in_color_space, so they come after it. Quality, progression and
    // arithmetic coding are set afterwards because jpeg_set_defaults resets them.
    jpeg_set_defaults(&jpeg);
    // TRUE keeps the quantisation values within the baseline range.
    jpeg_set_quality(&jpeg, picture.quality, TRUE);
    if (picture.components == 4)
        jpeg.write_Adobe_marker = TRUE;
    if (picture.progressive)
        jpeg_simple_progression(&jpeg);
    jpeg.arith_code = picture.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&jpeg, TRUE);
    // One scanline buffer, reused for every row.
    std::vector<JSAMPLE> row(std::size_t(picture.width) * picture.components);
    // next_scanline counts the rows already written, so it also indexes the source row: row 3 of a
    // 10-pixel RGB picture starts at 3 × 30 = 90.
    while (jpeg.next_scanline < jpeg.image_height) {
        const std::uint8_t *in = picture.samples.data() + jpeg.next_scanline * row.size();
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = picture.components == 4 ? JSAMPLE(255 - in[i]) : in[i];
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&jpeg, &p, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    // The buffer from jpeg_mem_dest belongs to the caller, so it is copied into the string and
    // then freed.
    std::string out(reinterpret_cast<const char *>(bytes), size);
    std::free(bytes);
    return out;
}

void writeJpeg(const std::filesystem::path &path, const JpegSpec &picture) {
    // Encodes fully in memory first, so the file is opened only once the bytes exist.
    const std::string bytes = jpegBytes(picture);
    FilePtr f = openForWriting(path);
    // A short write throws, and FilePtr closes the file either way.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        throw std::runtime_error("cannot write " + path.string());
}

void writeTiff(const std::filesystem::path &path, const TiffSpec &picture) {
    // The mode sets the file's byte order: "wb" for big-endian, "wl" for little-endian.
    TIFF *tif = openTiffForWriting(path, picture.bigEndian ? "wb" : "wl");
    const std::size_t spp = picture.samplesPerPixel;
    // Each page is one directory, and every field is set again per page because TIFFWriteDirectory
    // starts a new, empty one.
    for (int page = 0; page < picture.pages; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, picture.samplesPerPixel);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, picture.bitsPerSample);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, picture.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, picture.planar);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, picture.compression);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, picture.orientation);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, picture.sampleFormat);
        // The predictor tag is written only when a predictor is asked for.
        if (picture.predictor != PREDICTOR_NONE)
            TIFFSetField(tif, TIFFTAG_PREDICTOR, picture.predictor);
        if (!picture.extraSamples.empty())
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(picture.extraSamples.size()),
                         picture.extraSamples.data());
        if (!picture.colormap.empty()) {
            // colormap holds all the red entries, then all the green, then all the blue, each n
            // long: 768 entries give three tables of 256.
            const std::size_t n = picture.colormap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, picture.colormap.data(),
                         picture.colormap.data() + n, picture.colormap.data() + 2 * n);
        }
        // Only multi-page files mark their pages and number them, page k of the total.
        if (picture.pages > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, std::uint16_t(page),
                         std::uint16_t(picture.pages));
        }
        // Pages after the first invert every integer sample as max − v, so the pages differ: at 8
        // bits 10 becomes 245. `values` are not inverted, so pages written from them repeat.
        std::vector<std::uint16_t> samples = picture.samples;
        if (page > 0)
            for (auto &v : samples)
                v = std::uint16_t(((1u << picture.bitsPerSample) - 1) - v);
        // Separate planes take one pass per sample with one sample per pixel; contiguous planes
        // take a single pass with all spp samples of a pixel together.
        const bool separate = picture.planar == PLANARCONFIG_SEPARATE;
        const int planes = separate ? int(spp) : 1;
        const std::size_t perPixel = separate ? 1 : spp;
        // The samples of plane p (or of every sample when interleaved) for pixel (x, y).
        auto pick = [&](const auto &source, std::uint32_t x0, std::uint32_t y, std::uint32_t count,
                        int plane) {
            // Works on either `samples` (uint16) or `values` (double) and keeps the source's
            // element type.
            std::vector<typename std::decay_t<decltype(source)>::value_type> out;
            for (std::uint32_t x = x0; x < x0 + count; ++x)
                for (std::size_t s = 0; s < perPixel; ++s) {
                    const std::size_t sample = separate ? std::size_t(plane) : s;
                    // Positions past the right or bottom edge, as in edge tiles, read as 0.
                    const bool inside = x < picture.width && y < picture.height;
                    // The source is always interleaved pixel by pixel, whichever planar layout is
                    // written.
                    out.push_back(
                        inside ? source[(std::size_t(y) * picture.width + x) * spp + sample] : 0);
                }
            return out;
        };
        // A non-empty `values` takes priority over `samples`. Integer samples are packed in native
        // order, which libtiff swaps for the file when needed.
        auto gather = [&](std::uint32_t x0, std::uint32_t y, std::uint32_t count, int plane) {
            if (!picture.values.empty())
                return packValues(pick(picture.values, x0, y, count, plane), picture.bitsPerSample,
                                  picture.sampleFormat);
            const auto out = pick(samples, x0, y, count, plane);
            return packRow(out.data(), out.size(), picture.bitsPerSample, false);
        };
        // Square tiles cover the picture in tile-sized steps; edge tiles reach past the picture
        // and are padded with zeros by pick.
        if (picture.tileSize > 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, picture.tileSize);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, picture.tileSize);
            for (int plane = 0; plane < planes; ++plane)
                for (std::uint32_t ty = 0; ty < picture.height; ty += picture.tileSize)
                    for (std::uint32_t tx = 0; tx < picture.width; tx += picture.tileSize) {
                        std::vector<std::uint8_t> tile;
                        // A tile is tileSize whole rows, each tileSize pixels wide, even at the
                        // picture's edge, because TIFFWriteTile takes a full tile.
                        for (std::uint32_t r = 0; r < picture.tileSize; ++r) {
                            auto row = gather(tx, ty + r, picture.tileSize, plane);
                            tile.insert(tile.end(), row.begin(), row.end());
                        }
                        // The plane is passed as the sample index, which matters only for separate
                        // planes.
                        TIFFWriteTile(tif, tile.data(), tx, ty, 0, std::uint16_t(plane));
                    }
        } else {
            const std::uint32_t rowsPerStrip =
                picture.rowsPerStrip ? picture.rowsPerStrip : TIFFDefaultStripSize(tif, 0);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
            // Whole strips at a time: JBIG encodes nothing less.
            std::uint32_t strip = 0;
            for (int plane = 0; plane < planes; ++plane)
                for (std::uint32_t y0 = 0; y0 < picture.height; y0 += rowsPerStrip, ++strip) {
                    std::vector<std::uint8_t> bytes;
                    // The last strip of a plane holds only the rows left over: 4 rows when 100
                    // rows are cut into strips of 32.
                    for (std::uint32_t y = y0; y < std::min(picture.height, y0 + rowsPerStrip);
                         ++y) {
                        auto row = gather(0, y, picture.width, plane);
                        bytes.insert(bytes.end(), row.begin(), row.end());
                    }
                    // TIFFWriteEncodedStrip compresses the packed strip with the compression and
                    // predictor set above.
                    if (TIFFWriteEncodedStrip(tif, strip, bytes.data(), tmsize_t(bytes.size())) < 0)
                        throw std::runtime_error("cannot encode " + path.string());
                }
        }
        // Ends this page; the next pass of the loop fills a new directory.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

void fillCorner(TiffSpec &picture, double share, double value) {
    // A right triangle whose legs are √(2 share) of the sides has `share` of the area.
    const double leg = std::sqrt(2 * share);
    const std::size_t samples = picture.samplesPerPixel;
    // Tests pixel centres, at x + 0.5 and y + 0.5, scaled to the unit square. A pixel lies in the
    // triangle at the x = 0, y = 0 corner when its scaled coordinates sum below leg; with share
    // 0.125, leg is 0.5. The legs stay inside the sides only for shares up to one half. `values`
    // must already hold width × height × samples entries, and every sample of a chosen pixel gets
    // `value`.
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            if ((x + 0.5) / picture.width + (y + 0.5) / picture.height < leg)
                std::fill_n(picture.values.begin() +
                                std::ptrdiff_t((std::size_t{y} * picture.width + x) * samples),
                            samples, value);
}

void writeNearlyBlackTiff(const std::filesystem::path &path, std::uint32_t width,
                          std::uint32_t height) {
    TIFF *tif = openTiffForWriting(path);
    // One buffer of 1000 rows is reused for every strip, so memory stays at one strip whatever the
    // height.
    constexpr std::uint32_t rowsPerStrip = 1000;
    setSixteenBitGreyFields(tif, width, height);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<std::uint16_t> strip(std::size_t(width) * rowsPerStrip);
    for (std::uint32_t y = 0, s = 0; y < height; y += rowsPerStrip, ++s) {
        // The last strip holds only the remaining rows: height 2500 gives strips of 1000, 1000 and
        // 500.
        const std::uint32_t rows = std::min(rowsPerStrip, height - y);
        // Each strip gets one pixel of 40000 at a spot that moves from strip to strip. Strip 0
        // puts it at (0, 0); strip 1, with 1000 rows and width 5000, puts it at row 7919 mod 1000
        // = 919, column 104729 mod 5000 = 4729.
        strip[std::size_t(s * 7919 % rows) * width + s * 104729 % width] = 40000;
        // The size counts only this strip's rows at two bytes per sample, so a short last strip is
        // written short.
        if (TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(rows) * width * 2) < 0)
            throw std::runtime_error("cannot encode " + path.string());
        // Clears the marked pixel before the next strip.
        std::fill(strip.begin(), strip.end(), 0);
    }
    TIFFClose(tif);
}

std::string blankStrip(const std::filesystem::path &scratch, std::uint32_t width,
                       std::uint32_t rows, std::uint16_t samples, std::uint16_t compression) {
    // `scratch` is written, read back and removed; writeBlankTiff passes its final path here and
    // rewrites that file afterwards.
    TIFF *tif = openTiffForWriting(scratch);
    // The picture is exactly one strip high, so its only strip holds all `rows` rows.
    setEightBitFields(tif, width, rows, samples, compression, rows);
    std::vector<std::uint8_t> zeros(std::size_t(width) * rows * samples);
    if (TIFFWriteEncodedStrip(tif, 0, zeros.data(), tmsize_t(zeros.size())) < 0)
        throw std::runtime_error("cannot encode " + scratch.string());
    TIFFClose(tif);
    // Reopening for reading gives back the strip as libtiff coded it.
    tif = TIFFOpen(scratch.c_str(), "r");
    if (!tif)
        throw std::runtime_error("cannot read " + scratch.string());
    // The strip's stored byte count sizes the buffer, and the raw read returns coded bytes, not
    // pixels.
    std::string bytes(TIFFGetStrileByteCount(tif, 0), '\0');
    const tmsize_t got = TIFFReadRawStrip(tif, 0, bytes.data(), tmsize_t(bytes.size()));
    TIFFClose(tif);
    // The scratch file is removed before the size check, so a short read still removes it.
    std::filesystem::remove(scratch);
    if (got != tmsize_t(bytes.size()))
        throw std::runtime_error("cannot read " + scratch.string());
    return bytes;
}

void writeBlankTiff(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
                    std::uint16_t compression) {
    constexpr std::uint32_t rowsPerStrip = 32;
    // Rows in the last strip, from 1 to 32: height 100 gives 99 % 32 + 1 = 4, and height 64 gives
    // 32.
    const std::uint32_t lastRows = (height - 1) % rowsPerStrip + 1;
    // Identical blank strips code to the same bytes, so one full strip is coded once and serves
    // every full strip.
    const std::string full = blankStrip(path, width, rowsPerStrip, 3, compression);
    // A separate short strip is coded only when the height is not a multiple of 32; otherwise the
    // full strip is reused.
    const std::string last =
        lastRows == rowsPerStrip ? full : blankStrip(path, width, lastRows, 3, compression);
    TIFF *tif = openTiffForWriting(path);
    setEightBitFields(tif, width, height, 3, compression, rowsPerStrip);
    // Index of the last strip: height 100 gives 99 / 32 = 3, so strips 0 to 2 get `full` and strip
    // 3 gets `last`.
    const std::uint32_t lastStrip = (height - 1) / rowsPerStrip;
    // writeRawStrips also closes the file.
    writeRawStrips(tif, path, [&](std::uint32_t s) -> const std::string & {
        return s < lastStrip ? full : last;
    });
}

void writeNoisyTiff(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
                    std::uint16_t compression) {
    constexpr std::uint32_t rowsPerStrip = 32;
    // A fixed seed gives the same noise on every run: values near 100 with a standard deviation of
    // 1.
    std::mt19937 random(1);
    std::normal_distribution<double> noise(100, 1);
    // One strip's worth of pixels, 32 rows, generated once and shared by every strip; the short
    // last strip codes just its first rows.
    std::vector<std::uint16_t> pixels(std::size_t(width) * rowsPerStrip);
    for (auto &v : pixels)
        v = std::uint16_t(std::lround(noise(random)));
    // Each strip coded once, in a file of its own, and its bytes kept for all.
    const auto coded = [&](std::uint32_t rows) {
        // The scratch file is `path` itself, which the final write below overwrites; unlike
        // blankStrip, nothing removes it here.
        TIFF *tif = openTiffForWriting(path);
        setSixteenBitGreyFields(tif, width, rows);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        // Pixels go in native byte order, two bytes per sample.
        if (TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(rows) * width * 2) < 0)
            throw std::runtime_error("cannot encode " + path.string());
        TIFFClose(tif);
        tif = TIFFOpen(path.c_str(), "r");
        if (!tif)
            throw std::runtime_error("cannot read " + path.string());
        std::string bytes(TIFFGetStrileByteCount(tif, 0), '\0');
        const tmsize_t got = TIFFReadRawStrip(tif, 0, bytes.data(), tmsize_t(bytes.size()));
        TIFFClose(tif);
        if (got != tmsize_t(bytes.size()))
            throw std::runtime_error("cannot read " + path.string());
        return bytes;
    };
    const std::uint32_t lastRows = (height - 1) % rowsPerStrip + 1;
    const std::string full = coded(rowsPerStrip);
    // Same strip arithmetic as writeBlankTiff: height 100 codes one 32-row strip and one 4-row
    // strip.
    const std::string last = lastRows == rowsPerStrip ? full : coded(lastRows);
    TIFF *tif = openTiffForWriting(path);
    setSixteenBitGreyFields(tif, width, height);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const std::uint32_t lastStrip = (height - 1) / rowsPerStrip;
    // Every strip but the last reuses `full`, so all full strips share both their pixels and their
    // coded bytes.
    writeRawStrips(tif, path, [&](std::uint32_t s) -> const std::string & {
        return s < lastStrip ? full : last;
    });
}

void writeJpegStripTiff(const std::filesystem::path &path, std::uint32_t width,
                        std::uint32_t height, std::uint32_t rowsPerStrip,
                        const std::vector<std::string> &strips, std::uint16_t samples) {
    TIFF *tif = openTiffForWriting(path);
    // JPEG compression is only recorded in the tag; each strip's bytes are written as given, not
    // encoded here.
    setEightBitFields(tif, width, height, samples, COMPRESSION_JPEG, rowsPerStrip);
    writeRawStrips(tif, path, [&](std::uint32_t s) -> const std::string & {
        // Strip s takes the s-th stream, or the last stream once s passes the end; `strips` must
        // hold at least one.
        return strips[std::min<std::size_t>(s, strips.size() - 1)];
    });
}

namespace {

// What LibRaw needs of any DNG: versions, camera names, a colour matrix, white balance; and the
// default scale across, when it is not 1.
void setCameraFields(TIFF *tif, float defaultScale = 1) {
    // DNGVersion 1.4 and backward version 1.1, four bytes each.
    const std::uint8_t dngVersion[4] = {1, 4, 0, 0};
    const std::uint8_t backwardVersion[4] = {1, 1, 0, 0};
    const float neutral[3] = {1, 1, 1};
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Subfile type 0 marks this directory as the main image.
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_MAKE, "Quintarvel");
    TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backwardVersion);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Quintarvel Test Camera");
    // An identity colour matrix and an as-shot white balance of one in every channel.
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, identity);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21); // D65
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    if (defaultScale != 1) {
        // DefaultScale lists horizontal then vertical; only the horizontal scale varies here.
        const float scale[2] = {defaultScale, 1};
        TIFFSetField(tif, TIFFTAG_DEFAULTSCALE, scale);
    }
}

// A DNG's 16-bit RGGB mosaic under `compression`, its strips or tiles still to be set.
void setMosaicFields(TIFF *tif, std::uint32_t width, std::uint32_t height,
                     std::uint16_t compression) {
    const std::uint16_t patternDim[2] = {2, 2};
    const std::uint8_t pattern[4] = {0, 1, 1, 2}; // red, green / green, blue
    setCameraFields(tif);
    // 16 bits and one sample per pixel, laid out as a 2 × 2 colour filter pattern of four entries.
    setSixteenBitGreyFields(tif, width, height);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, patternDim);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
}

} // namespace

void writeDng(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
              const std::vector<std::uint16_t> &mosaic) {
    TIFF *tif = openTiffForWriting(path);
    // Uncompressed, in one strip the picture's height, with rows written one at a time.
    setMosaicFields(tif, width, height, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // `mosaic` must hold width × height samples, row after row; each row is copied out for
        // TIFFWriteScanline, which takes a non-const buffer.
        std::vector<std::uint16_t> row(mosaic.begin() + std::ptrdiff_t(y) * width,
                                       mosaic.begin() + std::ptrdiff_t(y + 1) * width);
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
            throw std::runtime_error("cannot encode " + path.string());
    }
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
}

void writeLossyDng(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
                   std::uint32_t tileSize, const std::string &tileJpeg, float defaultScale) {
    // DNG's own values, unknown to libtiff.
    constexpr std::uint16_t lossyJpeg = 34892, linearRaw = 34892;
    TIFF *tif = openTiffForWriting(path);
    setCameraFields(tif, defaultScale);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, lossyJpeg);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, linearRaw);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSize);
    // Every tile gets the same coded bytes. The tile count follows from the picture and tile sizes
    // set above: 100 × 60 in tiles of 32 gives 4 × 2 = 8.
    for (std::uint32_t t = 0, tiles = TIFFNumberOfTiles(tif); t < tiles; ++t)
        if (TIFFWriteRawTile(tif, t, const_cast<char *>(tileJpeg.data()),
                             tmsize_t(tileJpeg.size())) < 0)
            throw std::runtime_error("cannot write " + path.string());
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
}

std::string rawContainer(const std::string &magic, std::uint32_t width, std::uint32_t height,
                         const std::string &pixels) {
    // Layout: the magic bytes, then width and height as 4-byte little-endian words, then the pixel
    // bytes; width 640 is written as 0x80, 0x02, 0, 0.
    std::string out = magic;
    for (const std::uint32_t v : {width, height})
        for (int i = 0; i < 4; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
    return out + pixels;
}

} // namespace quintarvel::test

namespace quintarvel::test {

namespace {

// Bits written first to last, most significant first, each 0xFF byte followed by a 0 as JPEG
// stuffs it; the last byte is filled with ones.
class BitWriter {
  public:
    // Writes the low `bits` bits of value, most significant first; a byte goes out as soon as its
    // eighth bit arrives.
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            byte_ = std::uint8_t(byte_ << 1 | (value >> i & 1));
            if (++filled_ == 8)
                flush();
        }
    }
    std::string finish() {
        // Pads the last partial byte with ones, adding nothing when no byte is partly filled, and
        // returns the bytes by move, so the writer is spent afterwards.
        while (filled_ != 0)
            put(1, 1);
        return std::move(out_);
    }
    // Pads to a byte boundary and appends a two-byte marker without stuffing, so a restart marker
    // stands among the coded bits as a marker.
    void marker(std::uint8_t code) {
        while (filled_ != 0)
            put(1, 1);
        out_ += {char(0xFF), char(code)};
    }

  private:
    // A 0xFF data byte is followed by 0 so that a decoder does not read it as a marker.
    void flush() {
        out_ += char(byte_);
        if (byte_ == 0xFF)
            out_ += '\0';
        byte_ = 0;
        filled_ = 0;
    }
    std::string out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// The marker, then a big-endian length that counts its own 2 bytes but not the marker, then the
// body: a 3-byte body gives a length of 5.
std::string segment(std::uint8_t marker, const std::string &body) {
    const std::size_t length = body.size() + 2;
    return std::string{char(0xFF), char(marker), char(length >> 8), char(length & 0xFF)} + body;
}

} // namespace

std::string losslessJpegBytes(std::uint32_t wide, std::uint32_t high, int components,
                              const std::vector<std::uint16_t> &samples,
                              std::uint32_t restartRows) {
    // Every category, 0 to 16, has a code of five bits: the code of category s is s.
    std::string table(1, '\0');
    // DHT body: the class-and-id byte 0, then the number of codes for each length from 1 to 16 (17
    // codes of length 5, none of any other), then the 17 values in code order. Canonical codes of
    // one length count up 0, 1, 2, …, so value s gets the 5-bit code s, and 16 fits within the 32
    // available.
    for (int length = 1; length <= 16; ++length)
        table += char(length == 5 ? 17 : 0);
    for (int s = 0; s <= 16; ++s)
        table += char(s);
    // SOF3 body: 16-bit precision, big-endian height and width, and the component count; each
    // component then adds its id from 1, 1 × 1 sampling and quantisation table 0.
    std::string frame{16,
                      char(high >> 8),
                      char(high & 0xFF),
                      char(wide >> 8),
                      char(wide & 0xFF),
                      char(components)};
    // SOS body: the component count, then each component's id with Huffman table 0.
    std::string scan(1, char(components));
    for (int c = 1; c <= components; ++c) {
        frame += {char(c), 0x11, 0};
        scan += {char(c), 0};
    }
    scan += {1, 0, 0};                                 // predictor 1, no point transform
    const std::uint32_t interval = restartRows * wide; // in samples of each component
    // A DRI segment is emitted only when restarts are asked for: restartRows 2 with wide 100 gives
    // an interval of 200.
    const std::string restart =
        restartRows ? segment(0xDD, {char(interval >> 8), char(interval & 0xFF)}) : "";

    BitWriter bits;
    const std::size_t perRow = std::size_t(wide) * components;
    for (std::uint32_t y = 0; y < high; ++y) {
        // A restart begins anew: its first row is predicted as the picture's first.
        const bool first = y == 0 || (restartRows && y % restartRows == 0);
        if (y > 0 && first)
            bits.marker(std::uint8_t(0xD0 + (y / restartRows - 1) % 8));
        for (std::size_t i = 0; i < perRow; ++i) {
            const std::uint16_t *row = samples.data() + y * perRow;
            // With predictor 1, a sample is predicted from the previous pixel's sample of the same
            // component. The first pixel of a row uses the sample above, and the first pixel of
            // each restart's first row uses 2^15.
            const int predicted = i >= std::size_t(components) ? row[i - components]
                                  : !first                     ? row[i - perRow]
                                                               : 1 << 15;
            const int diff = row[i] - predicted;
            int s = 0;
            // Category s is the bit length of |diff|, capped at 16: 0 for a difference of 0, 3 for
            // 5 or −5.
            while (s < 16 && (std::abs(diff) >> s) != 0)
                ++s;
            bits.put(std::uint32_t(s), 5);
            // Negative differences are stored as diff + 2^s − 1: −5 in category 3 becomes 2,
            // written 010, while 5 is written 101.
            if (s < 16) // a difference of 32768 has no bits beyond its category
                bits.put(std::uint32_t(diff < 0 ? diff + (1 << s) - 1 : diff), s);
        }
    }
    // Stream order: SOI, Huffman table, the restart interval if any, frame header, scan header,
    // the coded bits padded to a byte, then EOI.
    return std::string{char(0xFF), char(0xD8)} + segment(0xC4, table) + restart +
           segment(0xC3, frame) + segment(0xDA, scan) + bits.finish() +
           std::string{char(0xFF), char(0xD9)};
}

void writeLosslessDng(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
                      std::uint32_t tileSize, const std::vector<std::string> &streams,
                      bool bigEndian) {
    // Byte order is chosen as in writeTiff; the mosaic fields declare JPEG compression, but each
    // stream is written raw as given.
    TIFF *tif = openTiffForWriting(path, bigEndian ? "wb" : "wl");
    setMosaicFields(tif, width, height, COMPRESSION_JPEG);
    // A non-zero tileSize writes square tiles; zero writes one strip the picture's height.
    if (tileSize) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSize);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSize);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    }
    const std::uint32_t count = tileSize ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Tile or strip i takes stream i, or the last stream once the streams run out; `streams`
        // must hold at least one.
        const std::string &bytes = streams[std::min<std::size_t>(i, streams.size() - 1)];
        char *data = const_cast<char *>(bytes.data());
        if ((tileSize ? TIFFWriteRawTile(tif, i, data, tmsize_t(bytes.size()))
                      : TIFFWriteRawStrip(tif, i, data, tmsize_t(bytes.size()))) < 0)
            throw std::runtime_error("cannot write " + path.string());
    }
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
}

void writeLosslessDng(const std::filesystem::path &path, std::uint32_t width, std::uint32_t height,
                      std::uint32_t tileSize, int components,
                      const std::vector<std::uint16_t> &mosaic, bool bigEndian,
                      std::uint32_t restartRows) {
    // Blocks are the tiles, or the whole picture as a single block.
    const std::uint32_t blockWide = tileSize ? tileSize : width;
    const std::uint32_t blockHigh = tileSize ? tileSize : height;
    std::vector<std::string> streams;
    // Blocks run across each row of tiles, left to right and top to bottom, which is the order of
    // TIFF tile numbers.
    for (std::uint32_t y0 = 0; y0 < height; y0 += blockHigh)
        for (std::uint32_t x0 = 0; x0 < width; x0 += blockWide) {
            std::vector<std::uint16_t> block;
            // Samples beyond the picture's right or bottom edge are 0 in edge tiles.
            for (std::uint32_t y = y0; y < y0 + blockHigh; ++y)
                for (std::uint32_t x = x0; x < x0 + blockWide; ++x)
                    block.push_back(x < width && y < height ? mosaic[y * width + x] : 0);
            // Each JPEG pixel holds `components` neighbouring mosaic samples, so the stream is
            // blockWide / components pixels wide: a 16-wide tile with 2 components codes as 8
            // two-sample pixels per row. blockWide needs to be a multiple of components.
            streams.push_back(losslessJpegBytes(blockWide / components, blockHigh, components,
                                                block, restartRows));
        }
    writeLosslessDng(path, width, height, tileSize, streams, bigEndian);
}

// Low byte first: value 42 with width 2 appends 0x2A, 0.
void putLittleEndian(std::string &bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes += char(value >> 8 * i & 0xFF);
}

std::string littleEndianTiff(const std::string &before,
                             const std::vector<std::array<std::uint32_t, 4>> &entries) {
    // Header: "II" for little-endian, 42, then the offset of the single directory, which follows
    // `before` directly at 8 + its size.
    std::string bytes = "II";
    putLittleEndian(bytes, 42, 2);
    putLittleEndian(bytes, 8 + std::uint32_t(before.size()), 4);
    bytes += before;
    // Directory: the entry count, then 12 bytes per entry (tag, type, count, and the value or its
    // offset) in the order given, then a zero next-directory offset.
    putLittleEndian(bytes, std::uint32_t(entries.size()), 2);
    for (const auto &[tag, type, count, value] : entries) {
        putLittleEndian(bytes, tag, 2);
        putLittleEndian(bytes, type, 2);
        putLittleEndian(bytes, count, 4);
        // The 4-byte field is written exactly as given, so callers pass offsets for data longer
        // than four bytes.
        putLittleEndian(bytes, value, 4);
    }
    putLittleEndian(bytes, 0, 4);
    return bytes;
}

void writeCr2(const std::filesystem::path &path, std::uint32_t wide, std::uint32_t high,
              const std::array<std::uint16_t, 3> &slices, const std::string &stream,
              std::size_t size) {
    // Both names keep their terminating NUL, giving 6 and 10 bytes.
    const std::string make("Canon\0", 6), model("Canon EOS\0", 10);
    // The directory starts at 16, after the 8-byte header and 8 bytes of signature. With 11
    // entries, the name data starts at 16 + 2 + 132 + 4 = 154, so `fields` must equal the number
    // of entries below.
    constexpr std::uint32_t fields = 11, ifd = 16, names = ifd + 2 + fields * 12 + 4;
    // The names take 16 bytes, so the three slice words start at 170 and the strip at 176.
    const std::uint32_t slicesAt = names + std::uint32_t(make.size() + model.size()),
                        strip = slicesAt + 6;
    const std::vector<std::array<std::uint32_t, 4>> entries = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, wide},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, high},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 16},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_OJPEG},
        {TIFFTAG_MAKE, TIFF_ASCII, std::uint32_t(make.size()), names},
        {TIFFTAG_MODEL, TIFF_ASCII, std::uint32_t(model.size()),
         names + std::uint32_t(make.size())},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, strip},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, high},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, std::uint32_t(stream.size())},
        {0xC640, TIFF_SHORT, 3, slicesAt}, // Canon's slices
    };
    // Canon's signature, and a word LibRaw reads as the raw directory's offset.
    std::string bytes = littleEndianTiff(std::string("CR\x02\0\0\0\0\0", 8), entries);
    // The bytes after the directory must come in the order the offsets above assume: names, then
    // slices, then the stream.
    bytes += make + model;
    for (const std::uint16_t slice : slices)
        putLittleEndian(bytes, slice, 2);
    bytes += stream;
    // Pads with zeros up to `size`; a longer file is never cut.
    bytes.resize(std::max(bytes.size(), size), '\0');
    FilePtr f = openForWriting(path);
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace quintarvel::test
