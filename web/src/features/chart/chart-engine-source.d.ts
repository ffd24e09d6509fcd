// The chart library's code as text, made by the build (scripts/module-source.ts).
declare module 'virtual:chart-engine-source' {
  const source: string;
  export default source;
}
