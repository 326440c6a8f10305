#include "app/ImageConverter.h"

#include "support/HostileImage.h"
#include "support/ImageFiles.h"
#include "support/StarField.h"
#include "support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <tiffio.h>
#include <utility>
#include <vector>

namespace quintarvel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t twoHundredMegabytes = std::uint64_t{200} << 20;

// The FITS file's bytes when the conversion succeeded.
std::optional<std::string> converted(const ImageConverter &converter, const fs::path &image,
                                     const fs::path &fits) {
    if (!converter.convert(image.string(), fits.string()))
        return std::nullopt;
    return test::readFile(fits);
}

// Capture programs name their FITS files ".FIT", ".FITS" or ".fts", which the pipeline
// converts: the first card makes the file FITS, and the engine gets the very bytes given. A
// first card that is not a "SIMPLE" card with the value T makes no FITS file, whatever the
// name.
TEST(ImageConverter, FitsInputUnderAnyNameComesOutByteForByte) {
    test::TempDir dir;
    test::StarFieldOptions options;
    options.width = 1030; // the file spans more than one piece of the copy's buffer
    test::StarField(options, {}).writeFITS(dir / "field.fits");
    const std::string original = test::readFile(dir / "field.fits");
    ASSERT_GT(original.size(), std::size_t{1} << 20);
    test::writeFile(dir / "out.fits", "an earlier conversion");
    for (const char *name : {"M31.FIT", "M31.FITS", "M31.fts"}) {
        test::writeFile(dir / name, original);
        const auto copy = converted(ImageConverter{}, dir / name, dir / "out.fits");
        EXPECT_TRUE(copy && *copy == original) << name; // not printed: megabytes of pixels
    }

    const auto card = [&original](const std::string &start) {
        return start + std::string(80 - start.size(), ' ') + original.substr(80);
    };
    // The value T outside byte 30, as some writers put it: the engine reads such files.
    const std::string freeFormat = card("SIMPLE  = T / free format");
    test::writeFile(dir / "M31.FITS", freeFormat);
    const auto copy = converted(ImageConverter{}, dir / "M31.FITS", dir / "out.fits");
    EXPECT_TRUE(copy && *copy == freeFormat);
    for (const std::string &notFits :
         {card("SIMPLE  =                    F / not conforming"),
          card("SIMPLE  =                    T junk"), card("SIMPLE =                     T"),
          std::string("SIMPLE  =                    T")}) {
        test::writeFile(dir / "M31.FITS", notFits);
        EXPECT_FALSE(converted(ImageConverter{}, dir / "M31.FITS", dir / "other.fits"))
            << notFits.substr(0, 80);
        EXPECT_FALSE(fs::exists(dir / "other.fits"));
    }
}

struct Picture {
    const char *name;
    std::uint32_t wide, high;
};

// Real pictures through the codecs whose output no bound ties to their input: a few megapixels
// each, a lossy DNG whose pixels are twice as wide as high, and a 100-megapixel LERC frame with
// the noise of a real one.
constexpr Picture unboundedPictures[] = {
    {"arithmetic.jpg", 2000, 1500},
    {"arithmetic-strips.tif", 2000, 2000},
    {"webp.tif", 2000, 1500},
    {"lerc.tif", 2000, 1500},
    {"jbig.tif", 2000, 1500},
    {"lossy.dng", 2048, 1536},
    {"lossy-stretched.dng", 4096, 1536},
    {"lerc-100mp.tif", 10000, 10000},
};

void writeUnboundedPictures(const test::TempDir &dir) {
    std::vector<std::uint16_t> gradient;
    for (std::uint32_t i = 0; i < 2000 * 1500 * 3; ++i)
        gradient.push_back(std::uint16_t(i / 3 % 2000 * 255 / 2000));
    test::JpegSpec jpeg;
    jpeg.width = 2000;
    jpeg.height = 1500;
    jpeg.samples.assign(gradient.begin(), gradient.end());
    jpeg.arithmetic = true;
    test::writeJpeg(dir / "arithmetic.jpg", jpeg);
    // Strips of a nearly black frame, in fewer bits than they have blocks: Huffman coding could
    // not make them, and each says in its own header that it is arithmetic-coded.
    test::JpegSpec strip;
    strip.width = 2000;
    strip.height = 500;
    strip.components = 1;
    strip.samples.assign(2000 * 500, 0);
    strip.samples[250 * 2000 + 1000] = 255;
    strip.arithmetic = true;
    const std::string stripBytes = test::jpegBytes(strip);
    EXPECT_LT(8 * stripBytes.size(), std::size_t{2000 / 8} * (500 / 8));
    test::writeJpegStripTiff(dir / "arithmetic-strips.tif", 2000, 2000, 500, {stripBytes});
    test::TiffSpec tiff;
    tiff.width = 2000;
    tiff.height = 1500;
    tiff.samplesPerPixel = 3;
    tiff.photometric = PHOTOMETRIC_RGB;
    tiff.rowsPerStrip = 100;
    tiff.samples = gradient;
    for (const auto &[name, compression] :
         {std::pair{"webp.tif", COMPRESSION_WEBP}, std::pair{"lerc.tif", COMPRESSION_LERC}}) {
        tiff.compression = compression;
        test::writeTiff(dir / name, tiff);
    }
    // JBIG codes one strip a picture, of one bit a pixel.
    tiff.samplesPerPixel = 1;
    tiff.bitsPerSample = 1;
    tiff.photometric = PHOTOMETRIC_MINISBLACK;
    tiff.compression = COMPRESSION_JBIG;
    tiff.rowsPerStrip = tiff.height;
    tiff.samples.resize(2000 * 1500);
    for (auto &v : tiff.samples)
        v = v > 128 ? 1 : 0;
    test::writeTiff(dir / "jbig.tif", tiff);
    test::JpegSpec tile;
    tile.width = tile.height = 512;
    tile.samples.assign(512 * 512 * 3, 100);
    test::writeLossyDng(dir / "lossy.dng", 2048, 1536, 512, test::jpegBytes(tile));
    test::writeLossyDng(dir / "lossy-stretched.dng", 2048, 1536, 512, test::jpegBytes(tile), 2);
    test::writeNoisyTiff(dir / "lerc-100mp.tif", 10000, 10000, COMPRESSION_LERC);
}

TEST(ImageConverter, HostileFilesFailTheirOwnConversionUnderTwoHundredMegabytes) {
    test::TempDir dir;
    ImageConverter converter;
    converter.memoryCeiling = twoHundredMegabytes;
    const fs::path output = dir / "out.fits";
    for (const test::HostileImage &hostile :
         {test::shortScanJpeg, test::declaredHugeTiff, test::crashingNef}) {
        test::writeFile(dir / hostile.name, hostile.bytes());
        EXPECT_FALSE(converted(converter, dir / hostile.name, output)) << hostile.name;
        EXPECT_FALSE(fs::exists(output)) << hostile.name;
    }
    // Under the ceiling the machine gives too: a file that cannot hold its picture never becomes
    // one, while a real frame that compresses about as far as Deflate goes still converts.
    const ImageConverter machine;
    std::vector<fs::path> tiny = test::writeTinyFilesDeclaringHugePictures(dir.path());
    for (const test::HostileImage &hostile : test::tinyFilesDeclaringHugePictures) {
        test::writeFile(dir / hostile.name, hostile.bytes());
        tiny.push_back(dir / hostile.name);
    }
    // Nor do files of a few kilobytes that their codecs' bounds pass, and that decode to
    // gigabytes: the file's size holds their conversion to what it can justify. Sanitizer builds
    // of the program go without that budget.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    for (const fs::path &hostile : test::writeHugePicturesWithinTheirCodecBounds(dir.path()))
        tiny.push_back(hostile);
#endif
    for (const fs::path &hostile : tiny) {
        EXPECT_FALSE(machine.convert(hostile.string(), output.string())) << hostile.filename();
        EXPECT_FALSE(fs::exists(output)) << hostile.filename();
        fs::remove(output);
    }
    // A blank picture padded to a size whose budget would let it convert: refused for its pixels,
    // which the engine could not process under the ceiling, before anything is decoded; under a
    // ceiling that holds them, the same file converts.
    test::writeBlankTiff(dir / "padded-blank.tif", 8192, 8192, COMPRESSION_ZSTD);
    fs::resize_file(dir / "padded-blank.tif", 300'000);
    ImageConverter underCeiling;
    underCeiling.memoryCeiling = std::uint64_t{768} << 20;
    EXPECT_FALSE(underCeiling.convert((dir / "padded-blank.tif").string(), output.string()));
    EXPECT_FALSE(fs::exists(output));
    underCeiling.memoryCeiling = ImageConverter::defaultMemoryCeiling;
    EXPECT_TRUE(underCeiling.convert((dir / "padded-blank.tif").string(), output.string()));
    EXPECT_GT(fs::file_size(output), std::uint64_t{8192} * 8192 * 2);
    fs::remove(output);
    constexpr std::uint32_t side = 10000;
    test::writeNearlyBlackTiff(dir / "black.tif", side, side);
    EXPECT_GT(std::uint64_t{side} * side * 2, 900 * fs::file_size(dir / "black.tif"));
    EXPECT_TRUE(machine.convert((dir / "black.tif").string(), output.string()));
    EXPECT_GT(fs::file_size(output), std::uint64_t{side} * side * 2);
    fs::remove(output);
    // So do tiles that each have bytes of their own, as they are or about as far as Deflate goes.
    test::TiffSpec tiled;
    tiled.width = 4000;
    tiled.height = 3000;
    tiled.tileSize = 256;
    tiled.samples.assign(4000 * 3000, 0);
    tiled.samples[1500 * 4000 + 2000] = 200;
    for (const auto &[name, compression] :
         {std::pair{"own-tiles.tif", COMPRESSION_NONE},
          std::pair{"own-deflate-tiles.tif", COMPRESSION_ADOBE_DEFLATE}}) {
        tiled.compression = std::uint16_t(compression);
        test::writeTiff(dir / name, tiled);
        EXPECT_TRUE(machine.convert((dir / name).string(), output.string())) << name;
        EXPECT_GT(fs::file_size(output), std::uint64_t{4000} * 3000 * 2) << name;
        fs::remove(output);
    }
    // So do real pictures through codecs without a bound, below the ceiling they are held to.
    writeUnboundedPictures(dir);
    for (const auto &[name, wide, high] : unboundedPictures) {
        EXPECT_TRUE(machine.convert((dir / name).string(), output.string())) << name;
        EXPECT_GT(fs::file_size(output), std::uint64_t{wide} * high * 2) << name;
        fs::remove(output);
    }
    // Pixels a decoder never wrote would carry the heap's fill pattern, and without the thread
    // cache every block is filled with it.
    const auto underTwoHeapPatterns = [&](const fs::path &image) {
        std::optional<std::string> results[2];
        for (int i = 0; i < 2; ++i) {
            converter.environment = {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"},
                                      {"MALLOC_PERTURB_", i == 0 ? "17" : "200"}}};
            results[i] = converted(converter, image, output);
        }
        EXPECT_TRUE(results[0] == results[1]) << image.filename(); // not printed: pixels
        return results[0];
    };
    test::writeFile(dir / test::shortTileTiff.name, test::shortTileTiff.bytes());
    underTwoHeapPatterns(dir / test::shortTileTiff.name);
    // Lossless JPEG frames that leave part of a raw picture of 40 × 24 unwritten are refused: CR2
    // slices of 41 columns in all, a CR2 frame of the first 12 rows, a DNG strip's frame of 12
    // rows, DNG tiles of 32 × 32 whose frames are 16 rows high; and a CR2 of the raw width 3984
    // in no slices, whose samples LibRaw moves above the picture.
    std::vector<std::uint16_t> mosaic(3984 * 24);
    for (std::uint32_t i = 0; i < 40 * 24; ++i)
        mosaic[i] = std::uint16_t(1000 + i * 7919 % 29000);
    const auto frame = [&](std::uint32_t wide, std::uint32_t high, int components) {
        return test::losslessJpegBytes(wide, high, components, mosaic);
    };
    test::writeCr2(dir / "slices-past-the-width.cr2", 40, 24, {1, 20, 21}, frame(20, 24, 2));
    test::writeCr2(dir / "half-frame.cr2", 40, 24, {0, 0, 0}, frame(20, 12, 2));
    test::writeLosslessDng(dir / "half-strip.dng", 40, 24, 0, {frame(40, 12, 1)});
    test::writeLosslessDng(dir / "short-tiles.dng", 40, 24, 32, {frame(32, 16, 1)});
    test::writeCr2(dir / "unsliced-3984.cr2", 3984, 24, {0, 0, 0}, frame(1992, 24, 2));
    // So are frames without the Huffman tables they need. LibRaw decodes nothing of a CR2 frame
    // of no table, nor of a DNG frame of an AC table only, nor of one of the DC table of id 1 that
    // its scan names: it looks for id 0 whatever the scan names. A CR2 frame whose last component
    // names a table it lacks would be decoded with another. `table` is the one table's class and
    // id (-1: none), `named` what the scan's last component names.
    const auto retabled = [](std::string stream, int table, char named) {
        const std::size_t at = stream.find("\xFF\xC4");
        if (table < 0)
            stream.erase(at,
                         2 + (std::uint8_t(stream[at + 2]) << 8 | std::uint8_t(stream[at + 3])));
        else
            stream[at + 4] = char(table);
        const std::size_t scan = stream.find("\xFF\xDA") + 4;
        stream[scan + 2 * std::uint8_t(stream[scan])] = named;
        return stream;
    };
    test::writeCr2(dir / "no-table.cr2", 40, 24, {0, 0, 0}, retabled(frame(20, 24, 2), -1, 0));
    test::writeCr2(dir / "named-table-missing.cr2", 40, 24, {0, 0, 0},
                   retabled(frame(20, 24, 2), 0x00, 0x10));
    test::writeLosslessDng(dir / "ac-table.dng", 40, 24, 0, {retabled(frame(40, 24, 1), 0x10, 0)});
    test::writeLosslessDng(dir / "dc-table-1.dng", 40, 24, 0,
                           {retabled(frame(40, 24, 1), 0x01, 0x10)});
    for (const char *name : {"slices-past-the-width.cr2", "half-frame.cr2", "half-strip.dng",
                             "short-tiles.dng", "unsliced-3984.cr2", "no-table.cr2",
                             "named-table-missing.cr2", "ac-table.dng", "dc-table-1.dng"})
        EXPECT_FALSE(underTwoHeapPatterns(dir / name)) << name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // In slices, as the EOS-1D Mark III codes them, LibRaw leaves that width's last two raw pixels
    // unwritten: a frame of zeros converts as the uncompressed mosaic of zeros. Sanitizer builds
    // replace the allocator that zeroes them.
    std::fill(mosaic.begin(), mosaic.end(), 0);
    test::writeCr2(dir / "sliced-3984.cr2", 3984, 24, {1, 1992, 1992}, frame(1992, 24, 2));
    test::writeDng(dir / "zeros.dng", 3984, 24, mosaic);
    const std::optional<std::string> sliced = underTwoHeapPatterns(dir / "sliced-3984.cr2");
    ASSERT_TRUE(sliced);
    EXPECT_TRUE(sliced == converted(converter, dir / "zeros.dng", output));
#endif
}

TEST(ImageConverter, MemoryCeilingIsTheFixedOneOrThreeQuartersOfTheMachinesMemory) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    EXPECT_EQ(ImageConverter::memoryCeilingFor(4 * gib), 3 * gib);
    EXPECT_EQ(ImageConverter::memoryCeilingFor(10 * gib), 7 * gib + gib / 2);
    EXPECT_EQ(ImageConverter::memoryCeilingFor(12 * gib), ImageConverter::defaultMemoryCeiling);
    EXPECT_EQ(ImageConverter::memoryCeilingFor(64 * gib), ImageConverter::defaultMemoryCeiling);
    // A machine that does not say how much it has keeps the fixed ceiling.
    EXPECT_EQ(ImageConverter::memoryCeilingFor(0), ImageConverter::defaultMemoryCeiling);
    EXPECT_EQ(ImageConverter{}.memoryCeiling,
              ImageConverter::memoryCeilingFor(ProcessInfo().physicalMemory()));
}

TEST(ImageConverter, ProgramPastTheTimeCeilingIsKilledAndItsHalfWrittenFileRemoved) {
    test::TempDir dir;
    test::writeFile(dir / "in.raw", test::rawContainer("RAW1", 1, 1, "\x09"));
    ImageConverter converter;
    converter.program = QUINTARVEL_TEST_FIXTURES "/stalling-converter.sh";
    converter.timeCeiling = std::chrono::milliseconds(200);
    EXPECT_FALSE(converter.convert((dir / "in.raw").string(), (dir / "out.fits").string()));
    EXPECT_FALSE(fs::exists(dir / "out.fits"));
}

TEST(ImageConverter, MemoryCeilingHoldsFromTheProgramsStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds of the converter program run without a memory ceiling";
#endif
    test::TempDir dir;
    // Few enough pixels for the engine under that ceiling: the memory is what fails.
    test::writeFile(dir / "in.raw",
                    test::rawContainer("RAW2", 1000, 500, std::string(1000000, 'x')));
    ImageConverter converter;
    converter.memoryCeiling = 16 << 20;
    EXPECT_FALSE(converter.convert((dir / "in.raw").string(), (dir / "out.fits").string()));
    converter.memoryCeiling = ImageConverter::defaultMemoryCeiling;
    EXPECT_TRUE(converter.convert((dir / "in.raw").string(), (dir / "out.fits").string()));
}

TEST(ImageConverter, PathsReachTheProgramAsTheirBytes) {
    test::TempDir dir;
    const fs::path image = dir / "caf\xC3\xA9 \xE2\x98\x86 \xFF.raw";
    test::writeFile(image, test::rawContainer("RAW1", 2, 1, "\x09\x0A"));
    const auto fits = converted(ImageConverter{}, image, dir / "out.fits");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->substr(0, 9), "SIMPLE  =");
}

} // namespace
} // namespace quintarvel
