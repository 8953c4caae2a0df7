/*
 * Checks that svg_data_to_png turns an SVG file into a 300 by 300 PNG with the drawing scaled to
 * fit and centred on white, and that it throws an error naming the file when the SVG is broken or
 * missing. The PNG is read back through cairo and judged by a few single pixels.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include "extraction/svg_raster.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

struct Pixel {
    int r, g, b;
};

Pixel pixel_at(cairo_surface_t* surface, int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride is in bytes, so the row offset is added before the cast; x comes after it and
    // counts 32-bit pixels. Red lies in bits 16 to 23: 0xFFFF0000 gives 255, 0, 0.
    const auto* p = reinterpret_cast<const uint32_t*>(data + y * stride) + x;
    return {static_cast<int>((*p >> 16) & 0xFF), static_cast<int>((*p >> 8) & 0xFF),
            static_cast<int>(*p & 0xFF)};
}

TEST(SvgToPng, WideDrawingIsFittedCentredOnWhite) {
    test::TempDir dir;
    // 4:1 red band: fitted to 300 wide it is 75 high, centred, with white above and below.
    test::write_file(
        dir / "wide.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="200mm" height="50mm" viewBox="0 0 200 50">)"
        R"(<rect x="0" y="0" width="200" height="50" fill="#ff0000"/></svg>)");
    svg_data_to_png(dir / "wide.svg", dir / "wide.png");
    cairo_surface_t* png = cairo_image_surface_create_from_png((dir / "wide.png").c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 300);
    EXPECT_EQ(cairo_image_surface_get_height(png), 300);
    const Pixel centre = pixel_at(png, 150, 150);
    EXPECT_EQ(centre.r, 255);
    EXPECT_EQ(centre.g, 0);
    // The band starts near y 112, as (300 - 75) / 2 = 112.5, so y 40 is well inside the upper
    // margin.
    const Pixel above = pixel_at(png, 150, 40);
    EXPECT_EQ(above.r + above.g + above.b, 3 * 255) << "background must be white";
    const Pixel band_edge = pixel_at(png, 2, 150);
    EXPECT_EQ(band_edge.r, 255);
    cairo_surface_destroy(png);
}

TEST(SvgToPng, BrokenOrMissingSvgFailsNamingTheFile) {
    test::TempDir dir;
    test::write_file(dir / "broken.svg", "<svg");
    for (const char* name : {"broken.svg", "missing.svg"}) {
        try {
            svg_data_to_png(dir / name, dir / "out.png");
            ADD_FAILURE() << name << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    // Neither failed call may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
}  // namespace caldrix
