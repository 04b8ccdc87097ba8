#include "velmora/ui/common/hct.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::ui::common {

namespace {
constexpr double kPi = 3.14159265358979323846;
double linearized(int c) {
  double n = c / 255.0;
  return (n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4)) * 100.0;
}
int delinearized(double c) {
  double n = c / 100.0;
  double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}
double y_from_lstar(double l) {
  double ft = (l + 16.0) / 116.0;
  double ft3 = ft * ft * ft;
  return (ft3 > 216.0 / 24389.0 ? ft3 : (116.0 * ft - 16.0) / (24389.0 / 27.0)) * 100.0;
}
double lstar_from_y(double y) {
  double n = y / 100.0;
  double fy = n > 216.0 / 24389.0 ? std::cbrt(n) : ((24389.0 / 27.0) * n + 16.0) / 116.0;
  return 116.0 * fy - 16.0;
}
struct View {
  double n, aw, nbb, ncb, c, nc, fl, fl_root, z;
  double rgb_d[3];
};
const double kM16[3][3] = {
    {0.401288, 0.650173, -0.051461}, {-0.250268, 1.204414, 0.045854}, {-0.002079, 0.048952, 0.953127}};
const double kM16Inv[3][3] = {
    {1.8620678, -1.0112547, 0.14918678}, {0.38752654, 0.62144744, -0.00897398}, {-0.01584150, -0.03412294, 1.0499644}};
const double kToXyz[3][3] = {
    {0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}};
const double kFromXyz[3][3] = {{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                               {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                               {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}};
void mul(const double m[3][3], const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
}
View make_view() {
  View v{};
  const double white[3] = {95.047, 100.0, 108.883};
  const double la = 200.0 / kPi * y_from_lstar(50.0) / 100.0;
  const double f = 1.0;  // average surround
  v.c = 0.69;
  v.nc = f;
  double rgb_w[3];
  mul(kM16, white, rgb_w);
  double d = std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-la - 42.0) / 92.0)), 0.0, 1.0);
  for (int i = 0; i < 3; ++i) v.rgb_d[i] = d * (100.0 / rgb_w[i]) + 1.0 - d;
  const double k = 1.0 / (5.0 * la + 1.0), k4 = k * k * k * k, k4f = 1.0 - k4;
  v.fl = k4 * la + 0.1 * k4f * k4f * std::cbrt(5.0 * la);
  v.n = y_from_lstar(50.0) / white[1];
  v.z = 1.48 + std::sqrt(v.n);
  v.nbb = 0.725 / std::pow(v.n, 0.2);
  v.ncb = v.nbb;
  double a[3];
  for (int i = 0; i < 3; ++i) {
    double fct = std::pow(v.fl * v.rgb_d[i] * rgb_w[i] / 100.0, 0.42);
    a[i] = 400.0 * fct / (fct + 27.13);
  }
  v.aw = (2.0 * a[0] + a[1] + 0.05 * a[2]) * v.nbb;
  v.fl_root = std::pow(v.fl, 0.25);
  return v;
}
const View& view() {
  static const View v = make_view();
  return v;
}
struct Cam {
  double hue, chroma, j;
};
Cam cam_of(Argb argb) {
  const View& v = view();
  double lin[3] = {linearized((argb >> 16) & 0xff), linearized((argb >> 8) & 0xff), linearized(argb & 0xff)};
  double xyz[3];
  mul(kToXyz, lin, xyz);
  double rc[3];
  mul(kM16, xyz, rc);
  double ra[3];
  for (int i = 0; i < 3; ++i) {
    double dd = v.rgb_d[i] * rc[i];
    double af = std::pow(v.fl * std::fabs(dd) / 100.0, 0.42);
    ra[i] = (dd < 0 ? -1 : 1) * 400.0 * af / (af + 27.13);
  }
  double a = (11.0 * ra[0] - 12.0 * ra[1] + ra[2]) / 11.0, b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
  double u = (20.0 * ra[0] + 20.0 * ra[1] + 21.0 * ra[2]) / 20.0, p2 = (40.0 * ra[0] + 20.0 * ra[1] + ra[2]) / 20.0;
  double hue = std::atan2(b, a) * 180.0 / kPi;
  if (hue < 0) hue += 360.0;
  if (hue >= 360) hue -= 360.0;
  double j = 100.0 * std::pow(p2 * v.nbb / v.aw, v.c * v.z);
  double hp = hue < 20.14 ? hue + 360 : hue;
  double ehue = 0.25 * (std::cos(hp * kPi / 180.0 + 2.0) + 3.8);
  double p1 = 50000.0 / 13.0 * ehue * v.nc * v.ncb;
  double t = p1 * std::hypot(a, b) / (u + 0.305);
  double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  return {hue, alpha * std::sqrt(j / 100.0), j};
}
// Linear sRGB (0..100) of a CAM16 colour.
void linear_of(double j, double chroma, double hue, double out[3]) {
  const View& v = view();
  double alpha = (chroma == 0 || j == 0) ? 0 : chroma / std::sqrt(j / 100.0);
  double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
  double hr = hue * kPi / 180.0;
  double ehue = 0.25 * (std::cos(hr + 2.0) + 3.8);
  double ac = v.aw * std::pow(j / 100.0, 1.0 / v.c / v.z);
  double p1 = ehue * (50000.0 / 13.0) * v.nc * v.ncb, p2 = ac / v.nbb;
  double hs = std::sin(hr), hc = std::cos(hr);
  double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hc + 108.0 * t * hs);
  double a = gamma * hc, b = gamma * hs;
  double ra[3] = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0, (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                  (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  double rf[3];
  for (int i = 0; i < 3; ++i) {
    double base = std::max(0.0, 27.13 * std::fabs(ra[i]) / (400.0 - std::fabs(ra[i])));
    rf[i] = (ra[i] < 0 ? -1 : 1) * (100.0 / v.fl) * std::pow(base, 1.0 / 0.42) / v.rgb_d[i];
  }
  double xyz[3];
  mul(kM16Inv, rf, xyz);
  mul(kFromXyz, xyz, out);
}
Argb argb_of_linear(const double l[3]) {
  return 0xFF000000u | (delinearized(l[0]) << 16) | (delinearized(l[1]) << 8) | delinearized(l[2]);
}
bool solve(double hue, double chroma, double y, double out[3]) {
  double j = std::sqrt(lstar_from_y(y)) * 11.0;
  for (int i = 0; i < 8; ++i) {
    linear_of(j, chroma, hue, out);
    if (out[0] < -0.01 || out[1] < -0.01 || out[2] < -0.01) return false;
    double fy = 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2];
    if (fy <= 0) return false;
    if (std::fabs(fy - y) < 0.002) return out[0] <= 100.01 && out[1] <= 100.01 && out[2] <= 100.01;
    j -= (fy - y) * j / (2.0 * fy);
  }
  return false;
}
}  // namespace
Argb argb_of(double hue, double chroma, double tone) {
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) {
    int g = delinearized(y_from_lstar(tone));
    return 0xFF000000u | (g << 16) | (g << 8) | g;
  }
  const double y = y_from_lstar(tone);
  double l[3];
  if (solve(hue, chroma, y, l)) return argb_of_linear(l);
  double lo = 0, hi = chroma;
  double best[3];
  bool have = false;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    if (solve(hue, mid, y, l)) {
      lo = mid;
      std::copy(l, l + 3, best);
      have = true;
    } else
      hi = mid;
  }
  if (have) return argb_of_linear(best);
  int g = delinearized(y);
  return 0xFF000000u | (g << 16) | (g << 8) | g;
}

Hct hct_of(Argb argb) {
  const Cam cam = cam_of(argb);
  const double y = 0.2126 * linearized((argb >> 16) & 0xff) + 0.7152 * linearized((argb >> 8) & 0xff) +
                   0.0722 * linearized(argb & 0xff);
  return Hct{cam.hue, cam.chroma, lstar_from_y(y)};
}

SecondaryRoles secondary_from_seed(Argb seed, bool dark) {
  const double hue = hct_of(seed).hue;
  return dark ? SecondaryRoles{argb_of(hue, 16, 80), argb_of(hue, 16, 20)}
              : SecondaryRoles{argb_of(hue, 16, 40), argb_of(hue, 16, 100)};
}

}  // namespace velmora::ui::common
