// The end of the closure that start.js opens.
})();
