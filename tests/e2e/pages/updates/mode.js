window.MODE = 'once';
