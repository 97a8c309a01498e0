// The GTK backend's precompiled header: the program's own, and GTK with WebKitGTK.
#pragma once

#include "library.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
