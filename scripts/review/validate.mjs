// validate.mjs BOM.json: checks a CycloneDX JSON bill of materials against the
// official schema of the version it declares, with the CycloneDX library's
// strict validator (no property the schema does not define). Prints one line;
// exit code 0 when valid, 1 when not, 2 when it cannot be read.
import { readFileSync } from 'node:fs'
import { Validation } from '@cyclonedx/cyclonedx-library'

const [path] = process.argv.slice(2)
if (!path) {
  console.error('usage: node validate.mjs BOM.json')
  process.exit(2)
}
let text, version
try {
  text = readFileSync(path, 'utf8')
  version = JSON.parse(text).specVersion
} catch (error) {
  console.error(`sbom: cannot read ${path}: ${error.message}`)
  process.exit(2)
}
let errors
try {
  errors = await new Validation.JsonStrictValidator(version).validate(text)
} catch (error) {
  // The library has no schema for that version.
  console.error(`sbom: ${path}: cannot validate CycloneDX version ${JSON.stringify(version)}: ${error.message}`)
  process.exit(1)
}
if (errors !== null) {
  console.error(`sbom: ${path} does not follow the CycloneDX ${version} schema:`)
  console.error(JSON.stringify(errors, null, 2))
  process.exit(1)
}
console.log(`sbom: ${path} follows the CycloneDX ${version} schema (strict)`)
