#pragma once
// The desktop window with the embedded page (GTK + WebKitGTK on Linux). Filled in with the window.
