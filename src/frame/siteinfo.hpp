// SiteInfo as a Python class: instances passed as arguments convert to tavrel::SiteInfo, and SiteInfo values
// returned by entries become new instances.
#pragma once

#include "frame/pytype.hpp"
#include "io/gfreader/siteinfo.hpp"

TV_PYCLASS_RECORD(tavrel::SiteInfo);
