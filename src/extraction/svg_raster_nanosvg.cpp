// The SVG rasteriser of the Windows programs: nanosvg (from wxWidgets' source) and libpng, where
// librsvg and cairo cannot be had. kicad-cli draws every glyph as a path (its <text> elements are
// invisible, kept for searching), so nanosvg's lack of text support loses nothing; it does not draw
// embedded bitmaps (<image>).
// nanosvg's implementation expects the C headers it uses to be in already.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// wxWidgets carries its own copy of nanosvg's implementation, linked into the desktop program beside
// this one: ours goes under names of its own.
#define nsvgParse caldrix_nsvgParse
#define nsvgParseFromFile caldrix_nsvgParseFromFile
#define nsvgDuplicatePath caldrix_nsvgDuplicatePath
#define nsvgDelete caldrix_nsvgDelete
#define nsvgCreateRasterizer caldrix_nsvgCreateRasterizer
#define nsvgRasterize caldrix_nsvgRasterize
#define nsvgDeleteRasterizer caldrix_nsvgDeleteRasterizer
#define nsvg__parseXML caldrix_nsvg__parseXML
#define nsvg__colors caldrix_nsvg__colors
#define NANOSVG_IMPLEMENTATION
#include <nanosvg.h>
#define NANOSVGRAST_IMPLEMENTATION
#include <nanosvgrast.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "extraction/svg_raster.h"

namespace caldrix {

namespace {

struct ImageDelete {
    void operator()(NSVGimage* image) const { nsvgDelete(image); }
};
struct RasterizerDelete {
    void operator()(NSVGrasterizer* rasterizer) const { nsvgDeleteRasterizer(rasterizer); }
};

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read SVG " + path.string() + ": the file cannot be opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void svg_data_to_png(const std::filesystem::path& svg_path, const std::filesystem::path& png_path, int width,
                     int height) {
    std::string text = read_whole(svg_path);  // nsvgParse writes into the text it parses
    std::unique_ptr<NSVGimage, ImageDelete> image(nsvgParse(text.data(), "px", 96.0f));
    if (!image || image->width <= 0 || image->height <= 0)
        throw std::runtime_error("Cannot read SVG " + svg_path.string() +
                                 ": it holds no drawing of any size");

    // The drawing fitted into the whole image keeping its aspect ratio, centred, as on Linux.
    const float scale =
        std::min(static_cast<float>(width) / image->width, static_cast<float>(height) / image->height);
    const float left = (static_cast<float>(width) - image->width * scale) / 2.0f;
    const float top = (static_cast<float>(height) - image->height * scale) / 2.0f;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
                                      0);
    std::unique_ptr<NSVGrasterizer, RasterizerDelete> rasterizer(nsvgCreateRasterizer());
    if (!rasterizer) throw std::runtime_error("Cannot render SVG " + svg_path.string() + ": out of memory");
    nsvgRasterize(rasterizer.get(), image.get(), left, top, scale, pixels.data(), width, height, width * 4);

    // On a white background, opaque.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const unsigned alpha = pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            pixels[i + c] =
                static_cast<unsigned char>((pixels[i + c] * alpha + 255 * (255 - alpha) + 127) / 255);
        pixels[i + 3] = 255;
    }

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("Cannot write PNG " + png_path.string() + ": " + png.message);
    std::vector<unsigned char> encoded(size);
    if (!png_image_write_to_memory(&png, encoded.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("Cannot write PNG " + png_path.string() + ": " + png.message);
    std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(size));
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write PNG " + png_path.string() + ": the file cannot be written");
}

}  // namespace caldrix
