/*
 * Builds the icon strings once at start-up by wrapping bodies of SVG shapes in one shared opening
 * and closing tag. They draw in "currentColor", so an icon takes the text colour of the element
 * around it.
 */
#pragma once
// The panel's icons: our own 24 × 24 stroke drawings, inserted as inline SVG.
#include <string>

namespace web::icons {

// The body is inserted without escaping, so it must be well-formed markup. Its coordinates use the
// 24-unit box, which is then shown 18 pixels wide.
inline std::string svg(const char* body) {
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"18\" height=\"18\" viewBox=\"0 0 24 24\" fill=\"none\" "
             "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">") +
         body + "</svg>";
}
inline const std::string kAgents = svg("<rect x=\"4\" y=\"5\" width=\"16\" height=\"14\" rx=\"3\"/><path d=\"M9 11h.01M15 11h.01M9 15h6\"/>");
inline const std::string kJobs = svg("<circle cx=\"12\" cy=\"12\" r=\"8\"/><path d=\"M12 8v4l3 2\"/>");
inline const std::string kMachine = svg("<rect x=\"3\" y=\"4\" width=\"18\" height=\"12\" rx=\"2\"/><path d=\"M8 20h8M12 16v4\"/>");
inline const std::string kDevices = svg("<rect x=\"7\" y=\"2\" width=\"10\" height=\"20\" rx=\"2\"/><path d=\"M11 18h2\"/>");
inline const std::string kSetup = svg("<circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1\"/>");
inline const std::string kLogout = svg("<path d=\"M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9\"/>");

}  // namespace web::icons
