// The tray image: a 48 x 48 RGBA PNG, Base64. Source: data/mailvane.svg.
#pragma once

namespace mailvane::ui {

extern const char* const ICON_DATA;

}  // namespace mailvane::ui
