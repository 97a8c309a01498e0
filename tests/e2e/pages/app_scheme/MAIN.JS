window.bad = true;
