// The loader's module face: the default export starts the panel with the
// WebAssembly module at `path` and resolves to the instantiated module.
export default async function init(path) {
  return await twFactory({ locateFile: () => path });
}
