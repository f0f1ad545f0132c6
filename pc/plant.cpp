#include "pc/plant.h"

#include "pc/machine.h"

namespace pc {

void plant_status(const unsigned char* report, int number, int activity) {
  if (PlantRecorder* r = machine().plant_recorder) r->status(report, number, activity);
}

void plant_kw(float kw) {
  if (PlantRecorder* r = machine().plant_recorder) r->kw(kw);
}

void plant_loads(int count, const int16_t* watts, const unsigned char* names, int stride) {
  if (PlantRecorder* r = machine().plant_recorder) r->loads(count, watts, names, stride);
}

}  // namespace pc
