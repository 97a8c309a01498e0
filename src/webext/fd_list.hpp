#pragma once
// Descriptors that came with a WebKit message, for both ends of the channel.
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace kl::wire {

// The first descriptor of a list, taken out of it so that closing it frees what it names
// (a memfd's memory) rather than when the message goes; the others are closed. -1 when
// there is none.
inline int take_first_fd(GUnixFDList* fds) {
  if (!fds) return -1;
  gint count = 0;
  gint* taken = g_unix_fd_list_steal_fds(fds, &count);
  const int fd = count > 0 ? taken[0] : -1;
  for (gint i = 1; i < count; ++i) ::close(taken[i]);
  g_free(taken);
  return fd;
}

}  // namespace kl::wire
