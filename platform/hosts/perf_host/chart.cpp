/*
 * Draws a line chart of fixed size on an in-memory cairo surface and saves it as PNG. A first pass
 * over the samples finds the value range and the last time, from which the axes get round steps.
 * Grid and data are then placed through the same two mappings, px and py, so both ranges must be
 * final and non-zero before drawing starts. The grid is drawn before the line and dots, which
 * therefore lie on top.
 */
#include "chart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace perfhost {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 420;
constexpr double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;

// A step of 1, 2 or 5 times a power of ten giving about `ticks` divisions of `span`.
double nice_step(double span, int ticks) {
  // Needs a positive span, because of the logarithm. The raw step is rounded up, so there are at
  // most about `ticks` divisions: span 13 with 6 ticks gives 2.17, power 1, and the step 5.
  double raw = span / ticks;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * power) return m * power;
  return 10 * power;
}

// `align_x` is the share of the text width left of x: 0 starts there, 0.5 centres, 1 ends there. y
// is the baseline.
void text_at(cairo_t* cr, double x, double y, const char* text, double align_x) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  cairo_move_to(cr, x - extents.width * align_x, y);
  cairo_show_text(cr, text);
}

}  // namespace

bool write_chart(const std::string& file, const std::string& title, const std::vector<Sample>& samples,
                 std::string* why) {
  double low = INFINITY, high = -INFINITY, last = 0;
  for (const Sample& s : samples) {
    last = std::max(last, s.seconds);
    if (s.value) low = std::min(low, *s.value), high = std::max(high, *s.value);
  }
  if (!std::isfinite(low)) low = 0, high = 1;  // nothing collected: an empty frame
  // A constant counter would give a zero span, which breaks both nice_step and the division in py;
  // a steady 5 is shown on an axis from 4 to 6.
  if (high - low < 1e-9) low -= 1, high += 1;
  const double y_step = nice_step(high - low, 6);
  // Both ends move outward to whole steps: 3 to 47 has step 10 and becomes 0 to 50.
  low = std::floor(low / y_step) * y_step;
  high = std::ceil(high / y_step) * y_step;
  // A single sample at time 0 would otherwise make px divide by zero.
  if (last <= 0) last = 1;
  const double x_step = nice_step(last, 8);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  auto px = [&](double t) { return kLeft + plot_w * t / last; };
  auto py = [&](double v) { return kTop + plot_h * (high - v) / (high - low); };

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  cairo_set_line_width(cr, 1);
  char label[64];
  // Grid and value labels.
  for (double v = low; v <= high + y_step / 2; v += y_step) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    // The half pixel centres the one-pixel line on a pixel row, which keeps it sharp.
    cairo_move_to(cr, kLeft, std::round(py(v)) + 0.5);
    cairo_line_to(cr, kLeft + plot_w, std::round(py(v)) + 0.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    // Repeated adding can leave a tiny remainder where zero is meant, so it is printed as 0.
    std::snprintf(label, sizeof label, "%g", std::abs(v) < y_step / 1000 ? 0.0 : v);
    text_at(cr, kLeft - 8, py(v) + 4, label, 1.0);
  }
  for (double t = 0; t <= last + x_step / 2; t += x_step) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, std::round(px(t)) + 0.5, kTop);
    cairo_line_to(cr, std::round(px(t)) + 0.5, kTop + plot_h);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    std::snprintf(label, sizeof label, "%g", t);
    text_at(cr, px(t), kTop + plot_h + 18, label, 0.5);
  }
  text_at(cr, kLeft + plot_w / 2, kHeight - 10, "seconds", 0.5);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, kLeft + 0.5, kTop + 0.5, plot_w, plot_h);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 16);
  text_at(cr, kWidth / 2.0, kTop - 14, title.c_str(), 0.5);

  // The line, broken where a collection gave no data; each sample marked.
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
  cairo_set_line_width(cr, 2);
  bool drawing = false;
  for (const Sample& s : samples) {
    if (!s.value) {
      // Stroking clears the path, so the next value starts with a move and nothing bridges the
      // gap.
      if (drawing) cairo_stroke(cr);
      drawing = false;
      continue;
    }
    if (drawing)
      cairo_line_to(cr, px(s.seconds), py(*s.value));
    else
      cairo_move_to(cr, px(s.seconds), py(*s.value));
    drawing = true;
  }
  if (drawing) cairo_stroke(cr);
  // The dots also show a lone value between two gaps, for which the path above held only a move
  // and drew nothing.
  for (const Sample& s : samples) {
    if (!s.value) continue;
    cairo_arc(cr, px(s.seconds), py(*s.value), 3, 0, 2 * M_PI);
    cairo_fill(cr);
  }

  cairo_surface_flush(surface);
  cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (why) *why = cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace perfhost
