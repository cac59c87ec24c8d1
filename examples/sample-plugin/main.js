// Entry script of the sample Vexmo plugin: opens its panel when DaVinci Resolve loads it.
const { app, BrowserWindow } = require('electron');
const path = require('path');

function openPanel() {
  const panel = new BrowserWindow({ width: 480, height: 320, title: 'Vexmo' });
  panel.loadFile(path.join(__dirname, 'index.html'));
}

app.whenReady().then(openPanel);
app.on('window-all-closed', () => app.quit());
