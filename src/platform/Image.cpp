/*
 * Decodes bytes into an Image by asking decoder classes in turn, and keeps every decoded picture
 * within one process-wide pixel limit. Decoders reserve pixels through PixelBuffer::allocate,
 * which checks the size against pixelLimit() before reserving anything, then call finish() to get
 * a representation. initWithData asks registered classes first, then the built-in table; the file
 * and camera raw entry points try the camera raw decoder first and fall back to initWithData.
 */
#include "platform/Image.h"

#include "platform/ImageDecoders.h"
#include "platform/ImageRepClass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>

namespace quintarvel {

namespace detail {

bool pixelCountAllowed(std::int64_t wide, std::int64_t high) {
    const std::int64_t most = Image::pixelLimit();
    // Dividing instead of multiplying keeps the product check from overflowing: with a limit of
    // 100, 30 × 3 passes since 3 <= 100 / 30, while 30 × 4 fails.
    return wide >= 1 && high >= 1 && wide <= most && high <= most / wide;
}

std::optional<PixelBuffer> PixelBuffer::allocate(std::int64_t wide, std::int64_t high,
                                                 int bitsPerSample, int samplesPerPixel,
                                                 bool hasAlpha, BitmapImageRep::ColorSpace space) {
    if (!pixelCountAllowed(wide, high))
        return std::nullopt;
    PixelBuffer buffer;
    BitmapImageRep::Layout &l = buffer.layout_;
    l.pixelsWide = wide;
    l.pixelsHigh = high;
    l.bitsPerSample = bitsPerSample;
    l.samplesPerPixel = samplesPerPixel;
    l.hasAlpha = hasAlpha;
    l.colorSpace = space;
    l.bytesPerRow = l.packedRowBytes();
    if (!BitmapImageRep::accepts(l, static_cast<std::size_t>(l.bytesPerRow * high)))
        return std::nullopt;
    buffer.size_ = static_cast<std::size_t>(l.bytesPerRow * high);
    // Zeroed: a row a decoder leaves unwritten by mistake must not show old heap contents.
    buffer.bytes_.reset(new (std::nothrow) std::uint8_t[buffer.size_]());
    if (!buffer.bytes_)
        return std::nullopt;
    return buffer;
}

// Callable only on an rvalue: the bytes pass to the representation and the buffer is left without
// them.
std::shared_ptr<BitmapImageRep> PixelBuffer::finish() && {
    return BitmapImageRep::make(layout_, std::move(bytes_), size_);
}

} // namespace detail

namespace {

std::atomic<std::int64_t> &pixelLimitSetting() {
    static std::atomic<std::int64_t> limit{Image::maxPixels};
    return limit;
}

// Adapts a decoder of one representation to the class interface; a null result becomes an empty
// list, which the caller reads as failure.
template <std::shared_ptr<BitmapImageRep> (*decode)(const ImageData &)>
std::vector<std::shared_ptr<BitmapImageRep>> single(const ImageData &data) {
    auto rep = decode(data);
    if (!rep)
        return {};
    return {std::move(rep)};
}

// Camera raw comes before TIFF because the raw files it recognises are themselves TIFF-shaped.
constexpr std::array builtInClasses{
    ImageRepClass{"PNG", detail::looksLikePng, single<detail::decodePng>},
    ImageRepClass{"JPEG", detail::looksLikeJpeg, single<detail::decodeJpeg>},
    ImageRepClass{"CameraRaw", detail::looksLikeCameraRaw, single<detail::decodeCameraRaw>},
    ImageRepClass{"TIFF", detail::looksLikeTiff, single<detail::decodeTiff>},
};

} // namespace

std::int64_t Image::pixelLimit() {
    return pixelLimitSetting().load(std::memory_order_relaxed);
}

void Image::limitPixels(std::int64_t most) {
    auto &limit = pixelLimitSetting();
    std::int64_t now = limit.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads now, so the loop ends once the stored limit is at
    // most most; a negative most stores 0.
    while (most < now && !limit.compare_exchange_weak(now, std::max<std::int64_t>(most, 0),
                                                      std::memory_order_relaxed)) {
    }
}

std::optional<Image> Image::initWithData(const ImageData &data) {
    std::vector<std::shared_ptr<BitmapImageRep>> reps;
    // Overwrites reps on each try, so a class that yields nothing leaves the list empty.
    auto ask = [&](const ImageRepClass &c) {
        if (c.canInitWithData(data))
            reps = c.imageRepsWithData(data);
        return !reps.empty();
    };
    for (const ImageRepClass &c : registeredImageRepClasses())
        if (ask(c))
            return Image(std::move(reps));
    for (const ImageRepClass &c : builtInClasses)
        if (ask(c))
            return Image(std::move(reps));
    return std::nullopt;
}

std::optional<Image> Image::initWithContentsOfFile(const std::string &path) {
    auto data = ImageData::contentsOfFile(path);
    if (!data)
        return std::nullopt;
    return initWithCameraRawData(*data);
}

std::optional<Image> Image::initWithCameraRawData(const ImageData &data) {
    if (auto rep = detail::decodeCameraRaw(data))
        return Image({std::move(rep)});
    return initWithData(data);
}

} // namespace quintarvel
