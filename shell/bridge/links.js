// Invite links handed to the hub: those waiting since the start, and each later one
// as it comes.

var links = {
  launch: function () { return call('kl_links_launch', {}); },
  onOpen: function (cb) { listen('link', cb); }
};
